// UTF-8 as JSON texts, file paths and names from devices need it: validity, repair, and the one
// decoder and encoder of code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace proxy_core::util {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence at the end.
bool is_valid_utf8(std::string_view text);

// The length of the well-formed sequence that starts at text[i] (i below text.size()), or 0 when
// none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// `text` with what does not belong to a well-formed sequence replaced by U+FFFD: one replacement
// for each stray byte and for each maximal start of a sequence that breaks off.
std::string to_valid_utf8(std::string_view text);

// The code point that starts at text[i], advancing `i` past it; U+FFFD for a stray byte or a
// sequence that breaks off, which is consumed as one (the same maximal parts to_valid_utf8()
// replaces). `i` must be below text.size().
char32_t next_code_point(std::string_view text, std::size_t& i);

// Whether `cp` has the White_Space property of the Unicode character database.
constexpr bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Appends the UTF-8 form of `cp`, a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace proxy_core::util
