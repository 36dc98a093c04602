// Unicode transformation helpers shared by the character sets and the line reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace gdt::encoding::detail {

inline constexpr char32_t kReplacement = U'\uFFFD';

// The number of leading bytes of `s` below 0x80.
inline std::size_t ascii_prefix_length(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    // Eight bytes at a time: most GDT contents are plain ASCII.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if ((w & 0x8080808080808080ULL) != 0) break;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
}

// Appends the UTF-8 form of `cp` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

// The code point at `s[i]`, advancing `i` past it. A maximal invalid sequence (the longest start
// of a well-formed sequence, or one byte) yields U+FFFD and is consumed as a whole.
char32_t next_code_point(std::string_view s, std::size_t& i);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` as UTF-8 with each maximal invalid sequence replaced by one U+FFFD; a byte-order mark stays.
std::string decode_utf8_lossy(std::string_view s);

// UTF-16 bytes as UTF-8: unpaired surrogates and a trailing odd byte become U+FFFD.
std::string decode_utf16_lossy(std::string_view s, bool big_endian);

}  // namespace gdt::encoding::detail
