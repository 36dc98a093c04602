/*
 * Checks that the program's version can be read back from the raw bytes of its file. The first
 * test reads the running test executable itself, so it covers what the linker really left in the
 * file; the second feeds handmade byte strings to the same reader and expects a version only when
 * the bytes name exactly one.
 */
#include "velmor_daveziz_lib/config/program_version.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "test_support/child_process.hpp"
#include "velmor_daveziz_lib/config/app_config.hpp"

namespace velmor_daveziz_lib::config {
namespace {

TEST(ProgramVersion, TheProgramFileCarriesItsVersion) {
    EXPECT_EQ(program_version_record(), std::string(kProgramVersionTag) + std::string(kVersion));
    EXPECT_EQ(product_info().version_text, kVersion);
    // This test program is linked as the program is: its own file must tell its version.
    std::ifstream self(test_support::this_program(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(self)), {});
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(version_in_program_file(bytes), std::string(kVersion));
}

TEST(ProgramVersion, ReadsTheOneVersionAFileNames) {
    using namespace std::string_literals;
    const std::string tag(kProgramVersionTag);
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> version;
    };
    // The s suffix keeps the bytes after an embedded NUL, which a plain literal would lose on
    // conversion to std::string. "\x7f" stands apart from "ELF" because the hex escape would
    // otherwise swallow the E. Repeating 1.2.0 still gives 1.2.0, while 1.2.0 beside 1.0.0 gives
    // nullopt.
    const Case cases[] = {
        {"none",
         "\x7f"
         "ELF kein Eintrag",
         std::nullopt},
        {"ended by NUL",
         "\x7f"
         "ELF\0"s +
             tag + "1.2.0\0rest"s,
         "1.2.0"},
        {"ended by line feed", "#!/bin/sh\n# " + tag + "1.2.0-beta.1+7\nexit 0\n", "1.2.0-beta.1+7"},
        {"at the very end", "x" + tag + "2.0.0", "2.0.0"},
        {"the tag alone is no record", tag + "\0"s + tag + "1.2.0\0"s, "1.2.0"},
        {"only the tag", tag + "\0"s, std::nullopt},
        {"the same version twice", tag + "1.2.0\0"s + tag + "1.2.0\0"s, "1.2.0"},
        {"two versions", tag + "1.2.0\0"s + tag + "1.0.0\0"s, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(version_in_program_file(c.bytes), c.version) << c.name;
}

}  // namespace
}  // namespace velmor_daveziz_lib::config
