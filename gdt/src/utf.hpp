// Unicode transformation helpers shared by the character sets and the line reader. The decoders
// write into a caller's buffer that has room for three bytes per input byte: no input byte turns
// into more than three UTF-8 bytes (a U+FFFD, or a character of a single-byte table), and a UTF-16
// pair of two units into four.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "gdt/encoding.hpp"

namespace gdt::encoding::detail {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One decoded character as UTF-8, padded to four bytes so that a decoder can copy it whole.
struct Utf8Char {
    std::array<char, 3> bytes{};
    std::uint8_t size = 0;
};
static_assert(sizeof(Utf8Char) == 4);

// The room a decoder needs for `n` input bytes.
constexpr std::size_t decoded_bound(std::size_t n) { return 3 * n + 1; }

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

// Writes the UTF-8 form of `cp` (a Unicode scalar value) at `w`; gives the end of what it wrote.
char* put_utf8(char* w, char32_t cp);

// The code point at `s[i]`, advancing `i` past it. A maximal invalid sequence (the longest start
// of a well-formed sequence, or one byte) yields U+FFFD and is consumed as a whole.
char32_t next_code_point(std::string_view s, std::size_t& i);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` as UTF-8 with each maximal invalid sequence replaced by one U+FFFD; a byte-order mark stays.
// Gives the number of bytes written.
std::size_t decode_utf8_lossy(std::string_view s, char* out);

// UTF-16 bytes as UTF-8: unpaired surrogates and a trailing odd byte become U+FFFD.
std::size_t decode_utf16_lossy(std::string_view s, bool big_endian, char* out);

// The content bytes of one field decoded with `charset` into `out`, which has room for
// `decoded_bound(bytes.size())`; gives the number of bytes written.
std::size_t decode_to(GdtCharset charset, std::string_view bytes, char* out);

// The UTF-8 forms of the 256 bytes of a single-byte set, for decoders that copy them inline; none
// for Utf8. (Iso8859_15 and Windows1252 sniff a byte-order mark first: the table is what follows.)
const Utf8Char* single_byte_forms(GdtCharset charset);

// Like `decode_to`, for the bytes that follow an ASCII start of a content: the same text as the
// whole content would give after that start (byte-order marks count only at a content's start).
std::size_t decode_rest_to(GdtCharset charset, std::string_view bytes, char* out);

}  // namespace gdt::encoding::detail
