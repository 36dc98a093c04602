/*
 * Trims slashes from either end of a text and measures text in UTF-8 characters instead of bytes.
 * Both measuring functions step by sequence_length, so a malformed byte counts as one character
 * and a scan moves on even in broken text.
 */
#include "proxy_core/http/text.hpp"

namespace proxy_core::http {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed sequence at the start of `s`, or 1 for a byte that starts none.
std::size_t sequence_length(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t n = 1;
    // The second byte's range narrows for four lead bytes: 0xE0 and 0xF0 exclude overlong forms,
    // 0xED the surrogates, 0xF4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    if (s.size() < n) return 1;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return 1;
    for (std::size_t i = 2; i < n; ++i) {
        if (!is_continuation(static_cast<unsigned char>(s[i]))) return 1;
    }
    return n;
}

}  // namespace

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::string_view strip_leading_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    return text;
}

// With n = 2, "aé€" gives 1 + 2 = 3 bytes; a text with fewer than n characters gives its whole
// size.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < n && at < text.size(); ++count) at += sequence_length(text.substr(at));
    return at;
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) at += sequence_length(text.substr(at));
    return count;
}

}  // namespace proxy_core::http
