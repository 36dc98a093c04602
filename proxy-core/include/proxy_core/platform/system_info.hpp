// What the program tells about the system it runs on, for the application information and the
// error reports. The operating system's name and the build's architecture are fixed when the
// program is built (records::kAppInfoOs, records::build_architecture()); the version is asked of
// the running system.
#pragma once

#include <string>

namespace proxy_core::platform {

// The running system's version: the kernel release on Linux; "unbekannt" when it cannot be read.
std::string os_version_text();

}  // namespace proxy_core::platform
