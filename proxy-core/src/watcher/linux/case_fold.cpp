#include "watcher/case_fold.hpp"

#include <locale.h>
#include <wctype.h>

namespace proxy_core::watcher::detail {

// Case mapping as glibc's built-in C.UTF-8 locale has it. Without that locale only ASCII letters are
// folded.
char32_t to_lower(char32_t c) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
    if (utf8 == static_cast<locale_t>(nullptr)) return c;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

}  // namespace proxy_core::watcher::detail
