// UTF-8 validity, as JSON texts and file paths need it.
#pragma once

#include <string>
#include <string_view>

namespace proxy_core::json {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence at the end.
bool is_valid_utf8(std::string_view text);

// `text` with what does not belong to a well-formed sequence replaced by U+FFFD: one replacement
// for each stray byte and for each maximal start of a sequence that breaks off.
std::string to_valid_utf8(std::string_view text);

}  // namespace proxy_core::json
