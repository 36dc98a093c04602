#include "proxy_core/util/path_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_support/temp_dir.hpp"

using proxy_core::util::path_from_utf8;
using proxy_core::util::path_to_utf8;

// Texts and paths map both ways without loss, a name that is not UTF-8 included: on Linux it still
// names its file, and repairing it is left to the texts that must be valid.
TEST(PathText, RoundTripsEveryName) {
    const std::string names[] = {
        "/home/praxis/Geräte/Import",
        "befund 01.gdt",
        "C:\\Labor\\Export",
        std::string("caf\xe9.gdt"),  // Latin-1, not UTF-8
        "",
    };
    for (const std::string& name : names) {
        EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name) << name;
    }
}

TEST(PathText, TextNamesTheFileOnDisk) {
    test_support::TempDir dir;
    const std::string text = path_to_utf8(dir.path()) + "/Überweisung " + std::string("\xff") + ".gdt";
    { std::ofstream(path_from_utf8(text)) << "x"; }
    ASSERT_TRUE(std::filesystem::exists(path_from_utf8(text)));
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        found = found || path_to_utf8(entry.path()) == text;
    }
    EXPECT_TRUE(found);
}
