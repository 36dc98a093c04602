#include "proxy_core/platform/system_info.hpp"

#include <string>

#include <windows.h>

#include <fmt/format.h>

namespace proxy_core::platform {

// "major.minor.build" of the running Windows ("10.0.22631"), from ntdll's RtlGetVersion: the
// version functions of kernel32 answer what the program's manifest declares, not the system.
std::string os_version_text() {
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return "unbekannt";
    // The export is a plain function of ntdll; its address is cast to its known signature.
    const auto get = reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!get || get(&info) != 0 || info.dwMajorVersion == 0) return "unbekannt";
    return fmt::format("{}.{}.{}", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

}  // namespace proxy_core::platform
