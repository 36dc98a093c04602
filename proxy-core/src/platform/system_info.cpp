// The parts of the system information that need no call into the system.
#include "proxy_core/platform/system_info.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace proxy_core::platform {

// Decided by the compiler's predefined macros, so it names the target of the build, not the
// machine: an x86_64 program under emulation still says "x86_64".
std::string_view build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    return "powerpc64le";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unbekannt";
#endif
}

namespace {

// One dot-separated group of decimal digits, as a number; none for anything else.
std::optional<std::uint64_t> version_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first non-digit without an error, so the end is checked too;
    // otherwise "22631a" would pass as 22631. A number beyond 64 bits sets ec.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string windows_version_text(const std::optional<std::string>& reported) {
    if (!reported) return "unbekannt";
    const std::string_view text = *reported;
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    // Exactly two dots are required; any other shape is returned as reported.
    if (second != std::string_view::npos && text.find('.', second + 1) == std::string_view::npos) {
        const auto major = version_number(text.substr(0, first));
        const auto minor = version_number(text.substr(first + 1, second - first - 1));
        const auto build = version_number(text.substr(second + 1));
        if (major && minor && build && *major == 10) {
            // Windows 11 still reports major version 10, so the build decides: "10.0.22631" gives
            // "11 (Build 22631)", "10.0.19045" gives "10 (Build 19045)".
            return fmt::format("{} (Build {})", *build >= 22000 ? "11" : "10", *build);
        }
    }
    return *reported;
}

}  // namespace proxy_core::platform
