/*
 * Checks the updater's version rules through parse_version, compare and is_newer, using literal
 * texts only. Parsing is covered by one text with every part filled and by a list of texts that
 * must be refused. Ordering is covered by ladders, ascending lists whose neighbours are compared
 * in both directions, so a new case has to be inserted at its exact rank.
 */
#include <gtest/gtest.h>

#include <vector>

#include "velmor_daveziz_lib/updater/version.hpp"

namespace {

using velmor_daveziz_lib::updater::compare;
using velmor_daveziz_lib::updater::is_newer;
using velmor_daveziz_lib::updater::parse_version;

TEST(UpdaterVersion, ParsesOnlyStrictSemanticVersions) {
    // Only the first hyphen opens the pre-release, so x-y stays one identifier; the build part
    // keeps 007 as text, zeros included.
    const auto v = parse_version("1.20.3-rc.1.x-y+build.007");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
    // The largest unsigned 64-bit number still parses; one more, in the list below, must be
    // refused rather than wrap to 0.
    EXPECT_TRUE(parse_version("18446744073709551615.0.0"));

    // Leading zeros are refused in the three numbers and in numeric pre-release identifiers.
    // Surrounding spaces are not trimmed and a v prefix is not dropped.
    for (const char* bad : {"",
                            "1",
                            "1.0",
                            "1.0.0.0",
                            "v1.0.0",
                            "V1.1.0",
                            " 1.0.0",
                            "1.0.0 ",
                            "01.0.0",
                            "1.00.0",
                            "1.0.0-",
                            "1.0.0+",
                            "1.0.0-rc..1",
                            "1.0.0-01",
                            "1.0.0-rc_1",
                            "1.0.0+a..b",
                            "18446744073709551616.0.0",
                            "-1.0.0",
                            "1.-0.0",
                            "1.0.0+build+2"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
}

TEST(UpdaterVersion, OrdersAsSemanticVersioning) {
    // Ascending, each strictly above the one before.
    const std::vector<std::string> ladder = {
        "0.9.9",      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1", "1.0.0",       "1.0.1",         "1.1.0-beta.1",     "1.1.0",      "2.0.0",        "10.0.0",
    };
    // Comparison as text would fail at beta.2 before beta.11 and at 2.0.0 before 10.0.0.
    for (std::size_t i = 1; i < ladder.size(); ++i) {
        EXPECT_TRUE(is_newer(ladder[i], ladder[i - 1])) << ladder[i] << " > " << ladder[i - 1];
        EXPECT_FALSE(is_newer(ladder[i - 1], ladder[i])) << ladder[i - 1] << " < " << ladder[i];
    }
    // Numeric identifiers compare by value even past 64 bits.
    EXPECT_TRUE(is_newer("1.0.0-100000000000000000000", "1.0.0-99999999999999999999"));
}

// Semantic Versioning leaves build metadata out of precedence; here it decides between versions
// that are otherwise equal.
TEST(UpdaterVersion, BuildMetadataRanksLast) {
    // Ascending, each strictly above the one before: no metadata below any, then identifier by
    // identifier, numeric ones by value (leading zeros allowed here) and below alphanumeric ones.
    const std::vector<std::string> ladder = {
        "1.0.0-rc.1+9", "1.0.0", "1.0.0+2", "1.0.0+2.1", "1.0.0+3", "1.0.0+010", "1.0.0+a", "1.0.0+b", "1.0.1",
    };
    for (std::size_t i = 1; i < ladder.size(); ++i) {
        EXPECT_TRUE(is_newer(ladder[i], ladder[i - 1])) << ladder[i] << " > " << ladder[i - 1];
        EXPECT_FALSE(is_newer(ladder[i - 1], ladder[i])) << ladder[i - 1] << " < " << ladder[i];
    }
    // Both identifiers have the value 7, so the differing zeros must not make either one newer.
    EXPECT_EQ(compare(*parse_version("1.0.0+007"), *parse_version("1.0.0+7")), std::strong_ordering::equal);
    EXPECT_FALSE(is_newer("1.0.0+2", "1.0.0+2"));
    EXPECT_TRUE(is_newer("1.0.1+1", "1.0.0+9"));
}

// The unreadable text is tried on each side, as candidate and as current version; equal versions
// are not newer either.
TEST(UpdaterVersion, TextThatIsNoVersionIsNeverNewer) {
    EXPECT_FALSE(is_newer("V1.1.0", "1.0.0"));
    EXPECT_FALSE(is_newer("1.1.0", "unbekannt"));
    EXPECT_FALSE(is_newer("1.0.0", "1.0.0"));
}

}  // namespace
