#include "proxy_core/platform/system_info.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

// The kernel publishes its release in /proc as well; both must name the same system.
TEST(SystemInfo, OsVersionIsTheRunningKernelsRelease) {
    std::ifstream proc("/proc/sys/kernel/osrelease");
    std::string release;
    ASSERT_TRUE(std::getline(proc, release));
    EXPECT_EQ(proxy_core::platform::os_version_text(), release);
}
