/*
 * Lowercases one code point: ASCII by arithmetic, the rest through Windows as one or two UTF-16
 * units and back.
 */
#include "watcher/case_fold.hpp"

#include <windows.h>

namespace proxy_core::watcher::detail {

// Case mapping of the invariant locale: the same on every machine, whatever the user's language.
char32_t to_lower(char32_t c) {
    if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
    wchar_t in[2];
    int units = 1;
    if (c >= 0x10000) {
        // U+10400 becomes D801 DC00; Windows answers D801 DC28, put together again below as
        // U+10428.
        in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        units = 2;
    } else {
        in[0] = static_cast<wchar_t>(c);
    }
    wchar_t out[4] = {};
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, units, out, 4, nullptr, nullptr, 0);
    if (n == 1) return static_cast<char16_t>(out[0]);
    if (n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF) {
        return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
    }
    // Reached when the call fails or answers with several characters: the input stays unchanged.
    return c;
}

}  // namespace proxy_core::watcher::detail
