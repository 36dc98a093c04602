/*
 * Checks parsing, printing, generation and ordering of UUIDs. Parsing takes several spellings of
 * one value, and printing always gives the lower-case hyphenated one, so the text form serves as
 * the common measure in these tests.
 */
#include "proxy_core/util/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

using proxy_core::util::Uuid;

TEST(Uuid, AcceptsTheFourFormsInEitherCase) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const char* forms[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e55044-10B1-426f-9247-Bb680e5fe0c8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410B1426F9247BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
    };
    for (const char* f : forms) {
        auto id = Uuid::parse(f);
        // The assertion must stop the test here, since the next line dereferences the result.
        ASSERT_TRUE(id) << f;
        EXPECT_EQ(id->to_string(), canonical) << f;
    }
}

// The wrappers are strict: braces and the urn:uuid: prefix each need the hyphenated form, cannot
// be combined, and the prefix counts only in lower case.
TEST(Uuid, RefusesEverythingElse) {
    const char* bad[] = {
        "",
        "67e55044-10b1-426f-9247-bb680e5fe0c",     // 35
        "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // 37
        "67e55044-10b1-426f-9247_bb680e5fe0c8",    // wrong separator
        "67e5504-410b1-426f-9247-bb680e5fe0c8",    // groups shifted
        "67e55044-10b1-426f-9247-bb680e5fe0g8",    // not hex
        " 67e55044-10b1-426f-9247-bb680e5fe0c8",   // blank
        "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // one brace
        "67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "{67e5504410b1426f9247bb680e5fe0c8}",      // braces need hyphens
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
        "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "67e5504410b1426f9247bb680e5fe0c-",
        "+7e5504410b1426f9247bb680e5fe0c8",
    };
    for (const char* b : bad) EXPECT_FALSE(Uuid::parse(b)) << b;
}

TEST(Uuid, NewV4IsRandomVersionFourAndRoundTrips) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        Uuid id = Uuid::new_v4();
        EXPECT_EQ(id.version(), 4);
        // Byte 8 opens the fourth group. The mask keeps its top two bits, which must be binary 10,
        // so the group's first digit runs from 8 (1000) to b (1011).
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant
        const std::string text = id.to_string();
        // Lower-case 8-4-4-4-12 with the version digit 4 and a variant digit of 8, 9, a or b.
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        // The parse result is an optional, so a refused text fails this comparison too.
        EXPECT_EQ(Uuid::parse(text), id);
        seen.insert(text);
    }
    // A set drops duplicates, so a size of 100 means that no value came twice.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, NilAndOrdering) {
    EXPECT_TRUE(Uuid().is_nil());
    EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
    // The first byte weighs most. The left value has the larger last byte (01 against 00) and the
    // smaller first byte (00 against 10), so an order that began at the end would fail here.
    EXPECT_LT(*Uuid::parse("00000000-0000-0000-0000-000000000001"),
              *Uuid::parse("10000000-0000-0000-0000-000000000000"));
}
