// What the program tells about the system it runs on, for the application information, the
// diagnostics bundle and the error reports. The operating system's name and the build's
// architecture are fixed when the program is built; the version is asked of the running system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace proxy_core::platform {

// The operating system the About page names: the running platform's.
inline constexpr std::string_view kAppInfoOs = "Linux";

// The architecture this build was compiled for ("x86_64", "aarch64", ...).
std::string_view build_architecture();

// The running system's version: the kernel release on Linux; "unbekannt" when it cannot be read.
std::string os_version_text();

// The version text of a Windows system from the version it reports: for major.minor.build with major
// 10, "11 (Build {})" from build 22000 on and "10 (Build {})" below; any other version as reported;
// "unbekannt" when none could be determined.
std::string windows_version_text(const std::optional<std::string>& reported);

}  // namespace proxy_core::platform
