#include "proxy_core/util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace proxy_core::util {
namespace {

// How the bytes from text[i] on form a sequence: `valid` bytes that belong to one (a whole
// well-formed sequence when valid == expected, else the longest start of one that could still have
// been completed, at least the first byte).
struct Sequence {
    std::size_t valid = 0;
    std::size_t expected = 0;
};

Sequence scan_sequence(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {1, 1};
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {1, 0};  // no lead byte at all
    }
    std::size_t k = 1;
    if (i + k < text.size() && byte(i + k) >= lo && byte(i + k) <= hi) {
        ++k;
        while (k < len && i + k < text.size() && byte(i + k) >= 0x80 && byte(i + k) <= 0xBF) ++k;
    }
    return {k, len};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const Sequence s = scan_sequence(text, i);
    return s.valid == s.expected ? s.valid : 0;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // ASCII, the common case, eight bytes at a time.
        if (i + 8 <= text.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Sequence s = scan_sequence(text, i);
        if (s.valid == s.expected) {
            out.append(text.substr(i, s.valid));
        } else {
            // One replacement for each maximal start of a sequence that breaks off, as Unicode
            // recommends: a truncated three-byte character becomes one U+FFFD, not two.
            out += "\xEF\xBF\xBD";
        }
        i += s.valid;
    }
    return out;
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
    const Sequence s = scan_sequence(text, i);
    const auto b0 = static_cast<unsigned char>(text[i]);
    const std::size_t start = i;
    i += s.valid;
    if (s.valid != s.expected) return U'\uFFFD';
    if (s.valid == 1) return b0;
    char32_t cp = s.valid == 2 ? (b0 & 0x1Fu) : s.valid == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    for (std::size_t k = 1; k < s.valid; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[start + k]) & 0x3Fu);
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace proxy_core::util
