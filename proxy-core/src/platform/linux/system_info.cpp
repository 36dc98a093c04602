/*
 * Reports the running kernel's release string from uname, or "unbekannt" if there is none.
 */
#include "proxy_core/platform/system_info.hpp"

#include <sys/utsname.h>

namespace proxy_core::platform {

std::string os_version_text() {
    struct utsname name {};
    if (::uname(&name) != 0 || name.release[0] == '\0') return "unbekannt";
    return name.release;
}

}  // namespace proxy_core::platform
