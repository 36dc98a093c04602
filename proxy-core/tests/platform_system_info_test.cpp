/*
 * Checks the texts that describe the running system: its version, the processor the program was
 * built for and the readable Windows name. The version test differs by platform, while the Windows
 * text is a plain conversion and is tested everywhere.
 */
#include "proxy_core/platform/system_info.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#ifdef _WIN32
#include <regex>

// Windows' version as major, minor and build number ("10.0.22631"), the form the application
// information turns into "11 (Build 22631)".
TEST(SystemInfo, OsVersionIsMajorMinorAndBuildOfTheRunningWindows) {
    const std::string version = proxy_core::platform::os_version_text();
    // Only the form can be checked, since the numbers depend on the machine: exactly three numeric
    // parts, the first without a leading zero.
    EXPECT_TRUE(std::regex_match(version, std::regex("[1-9][0-9]*\\.[0-9]+\\.[0-9]+"))) << version;
}
#else
// The kernel publishes its release in /proc as well; both must name the same system.
TEST(SystemInfo, OsVersionIsTheRunningKernelsRelease) {
    std::ifstream proc("/proc/sys/kernel/osrelease");
    std::string release;
    // getline drops the newline that ends the entry, so the text can be compared as it is.
    ASSERT_TRUE(std::getline(proc, release));
    EXPECT_EQ(proxy_core::platform::os_version_text(), release);
}
#endif

TEST(SystemInfo, BuildArchitectureNamesTheCompiledProcessor) {
    EXPECT_FALSE(proxy_core::platform::build_architecture().empty());
#if defined(__x86_64__)
    EXPECT_EQ(proxy_core::platform::build_architecture(), "x86_64");
#endif
}

TEST(SystemInfo, WindowsVersionText) {
    struct Case {
        std::optional<std::string> reported;
        std::string expected;
    };
    // Build 22000 is the boundary: 21999 still gives 10, and 22000 gives 11, although both report
    // 10.0. Anything other than "10.0." and a numeric build, such as four parts or an empty one,
    // is returned unchanged. Only a missing value becomes "unbekannt"; an empty string stays
    // empty.
    const Case cases[] = {
        {"10.0.22631", "11 (Build 22631)"}, {"10.0.22000", "11 (Build 22000)"},
        {"10.0.21999", "10 (Build 21999)"}, {"10.0.19045", "10 (Build 19045)"},
        {"6.3.9600", "6.3.9600"},           {"10.0", "10.0"},
        {"10.0.19045.1", "10.0.19045.1"},   {"10.0.x", "10.0.x"},
        {"10..19045", "10..19045"},         {"", ""},
        {std::nullopt, "unbekannt"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proxy_core::platform::windows_version_text(c.reported), c.expected) << c.reported.value_or("<none>");
}
