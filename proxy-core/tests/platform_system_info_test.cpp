#include "proxy_core/platform/system_info.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#ifdef _WIN32
#include <regex>

// Windows' version as major, minor and build number ("10.0.22631"), the form the application
// information turns into "11 (Build 22631)".
TEST(SystemInfo, OsVersionIsMajorMinorAndBuildOfTheRunningWindows) {
    const std::string version = proxy_core::platform::os_version_text();
    EXPECT_TRUE(std::regex_match(version, std::regex("[1-9][0-9]*\\.[0-9]+\\.[0-9]+"))) << version;
}
#else
// The kernel publishes its release in /proc as well; both must name the same system.
TEST(SystemInfo, OsVersionIsTheRunningKernelsRelease) {
    std::ifstream proc("/proc/sys/kernel/osrelease");
    std::string release;
    ASSERT_TRUE(std::getline(proc, release));
    EXPECT_EQ(proxy_core::platform::os_version_text(), release);
}
#endif
