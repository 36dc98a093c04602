#include "proxy_core/util/path_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_support/temp_dir.hpp"

using proxy_core::util::path_from_utf8;
using proxy_core::util::path_to_utf8;

// Texts and paths map both ways without loss. A name that is not UTF-8: on Linux it still names its
// file, and repairing it is left to the texts that must be valid; on Windows, whose names are
// UTF-16, its broken bytes become U+FFFD (and the conversion never throws).
TEST(PathText, RoundTripsEveryName) {
    const std::string names[] = {
        "/home/praxis/Geräte/Import",
        "befund 01.gdt",
        "C:\\Labor\\Export",
        "Röntgen \xf0\x9f\xa6\xb7.png",  // beyond the 16-bit plane: a surrogate pair on Windows
        "",
    };
    for (const std::string& name : names) {
        EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name) << name;
    }
    const std::string latin1("caf\xe9.gdt");
#ifdef _WIN32
    EXPECT_EQ(path_to_utf8(path_from_utf8(latin1)), "caf\xef\xbf\xbd.gdt");
    // A lone half of a surrogate pair, which Windows names may hold.
    EXPECT_EQ(path_to_utf8(std::filesystem::path(std::wstring{L'a', wchar_t(0xD800), L'b'})),
              "a\xef\xbf\xbd"
              "b");
#else
    EXPECT_EQ(path_to_utf8(path_from_utf8(latin1)), latin1);
#endif
}

TEST(PathText, TextNamesTheFileOnDisk) {
    test_support::TempDir dir;
#ifdef _WIN32
    const std::string text = path_to_utf8(dir.path()) + "\\Überweisung \xef\xbf\xbd.gdt";
#else
    const std::string text = path_to_utf8(dir.path()) + "/Überweisung " + std::string("\xff") + ".gdt";
#endif
    { std::ofstream(path_from_utf8(text)) << "x"; }
    ASSERT_TRUE(std::filesystem::exists(path_from_utf8(text)));
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        found = found || path_to_utf8(entry.path()) == text;
    }
    EXPECT_TRUE(found);
}

// The Windows rule of "absolute", on the text, the same on every platform: the forms a practice
// types for a device folder are absolute, those that depend on a current folder are not.
TEST(PathText, WhatWindowsTakesForAnAbsolutePath) {
    struct Case {
        const char* text;
        bool absolute;
    };
    const Case cases[] = {
        {"C:\\GDT\\Ein", true},
        {"c:\\gdt\\ein", true},
        {"M:/GDT", true},
        {"\\\\praxis-srv\\gdt\\in", true},
        {"//praxis-srv/gdt/in", true},
        {"\\\\praxis-srv\\gdt", true},
        {"\\\\?\\C:\\GDT\\Ein", true},
        {"\\\\?\\UNC\\praxis-srv\\gdt\\in", true},
        {"C:GDT", false},
        {"C:", false},
        {"\\GDT", false},
        {"/GDT", false},
        {"\\\\praxis-srv", false},
        {"\\\\praxis-srv\\", false},
        {"\\\\\\gdt", false},
        {"\\\\.\\COM1", false},
        {"\\\\?\\UNC\\praxis-srv", false},
        {"\\\\?\\GDT", false},
        {"GDT\\Ein", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proxy_core::util::is_absolute_windows_path(c.text), c.absolute) << c.text;
    }
}

// Inside by components, as full paths compare; letter case only where the platform ignores it.
TEST(PathText, WithinComparesComponents) {
    using proxy_core::util::path_within;
    EXPECT_TRUE(path_within("/srv/gdt/ein/a.pdf", "/srv/gdt/ein"));
    EXPECT_TRUE(path_within("/srv/gdt/ein", "/srv/gdt/ein/"));
    EXPECT_FALSE(path_within("/srv/gdt/einzeln/a.pdf", "/srv/gdt/ein"));
    EXPECT_FALSE(path_within("/srv/gdt", "/srv/gdt/ein"));
#ifdef _WIN32
    EXPECT_TRUE(path_within(L"C:\\gdt\\ein\\a.pdf", L"c:\\GDT\\Ein"));
    EXPECT_TRUE(path_within(L"\\\\SRV\\gdt\\in\\a.pdf", L"\\\\srv\\GDT\\in"));
    EXPECT_TRUE(path_within(L"C:/gdt/ein/a.pdf", L"C:\\gdt\\ein"));
    EXPECT_TRUE(path_within(L"C:\\gdt\\\u00C4rzte\\a.pdf", L"C:\\gdt\\\u00E4rzte"));
    EXPECT_FALSE(path_within(L"D:\\gdt\\ein\\a.pdf", L"C:\\gdt\\ein"));
#else
    EXPECT_FALSE(path_within("/srv/GDT/ein/a.pdf", "/srv/gdt/ein"));
#endif
}

// A long path reaches the Windows API in its \\?\ form, normalised, since Windows takes that form
// as it stands; a short, relative or prefixed one as it is.
TEST(PathText, LongWindowsPathsGetTheirLongForm) {
    using proxy_core::util::windows_long_form;
    const std::string deep(260, 'a');
    EXPECT_EQ(windows_long_form("C:\\GDT\\" + deep + "\\.\\x\\..\\ERG.GDT"), "\\\\?\\C:\\GDT\\" + deep + "\\ERG.GDT");
    EXPECT_EQ(windows_long_form("c:/GDT//" + deep + "/"), "\\\\?\\c:\\GDT\\" + deep);
    EXPECT_EQ(windows_long_form("\\\\srv\\gdt\\" + deep + "\\ERG.GDT"), "\\\\?\\UNC\\srv\\gdt\\" + deep + "\\ERG.GDT");
    EXPECT_EQ(windows_long_form("//srv/gdt/../" + deep), "\\\\?\\UNC\\srv\\gdt\\" + deep);
    EXPECT_EQ(windows_long_form("\\\\?\\C:\\GDT\\in\\bilder/befund.pdf"), "\\\\?\\C:\\GDT\\in\\bilder\\befund.pdf");
    for (const std::string& unchanged : {std::string("C:\\GDT\\ERG.GDT"), "\\\\?\\C:\\" + deep + "\\..\\x",
                                         "GDT\\" + deep, "C:" + deep, "\\" + deep}) {
        EXPECT_EQ(windows_long_form(unchanged), unchanged) << unchanged;
    }
}
