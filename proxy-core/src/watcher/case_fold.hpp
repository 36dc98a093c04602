// The watcher's case mapping for name patterns, with one implementation for each platform (linux/):
// the whole of Unicode, independent of the user's locale, so that "Ä" and "ä" are the same letter
// on every machine.
#pragma once

namespace proxy_core::watcher::detail {

// `c` in lower case; ASCII letters always fold, other letters where the system's tables know them.
char32_t to_lower(char32_t c);

}  // namespace proxy_core::watcher::detail
