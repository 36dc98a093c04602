/*
 * Pins down, byte for byte, the text that json::to_text and json::Writer produce, and checks the
 * UTF-8 helpers to_valid_utf8 and is_valid_utf8 beside them. Strings are also read back through
 * json::parse, so writer and reader have to agree on each escape. The string and validity tables
 * run once as they stand and again inside ASCII padding, which moves each case across the
 * eight-byte words. The tests share no state and can run in any order.
 */
#include "proxy_core/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/util/utf8.hpp"

namespace json = proxy_core::json;

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The NUL case gives its length, because a std::string made from the bare literal would end at
    // the first zero byte and be empty. Cases with raw bytes in the output use ordinary literals,
    // since \x has no meaning inside R"(...)".
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"/", R"("/")"},  // the solidus stays
        {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"Müller Straße €", "\"Müller Straße €\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"<script>&'", R"("<script>&'")"},
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 unchanged
    };
    // The loop below appends to this copy while it walks the array; appending to the container
    // being walked would invalidate its iterators.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Each case once more at every place of a longer text, as plain runs are passed over in words
    // of eight bytes.
    for (const Case& c : cases) {
        // Padding before and after adds up to 17 bytes, so each case starts at every offset of a
        // word and is followed by tails of 17 down to 0 bytes.
        for (std::size_t at = 0; at <= 17; ++at) {
            const std::string before(at, 'a');
            const std::string after(17 - at, 'z');
            // Strips the outer quotes of the expected text before padding it: "a\"b" has six
            // characters, and substr(1, 4) leaves a\"b. For the empty case the length is 0, which
            // is still valid.
            all.push_back({before + c.in + after, "\"" + before + c.out.substr(1, c.out.size() - 2) + after + "\""});
        }
    }
    for (const Case& c : all) {
        EXPECT_EQ(json::to_text(c.in), c.out);
        auto back = json::parse<std::string>(json::to_text(c.in));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.in);
    }
}

TEST(JsonWriter, InvalidUtf8IsReplacedSoTheOutputStaysReadable) {
    // \xE4 opens a three-byte sequence, but the t after it cannot continue one, so only that byte
    // is replaced and the t survives. \xC3 is cut off by the end of the text.
    const std::string bad = "Ger\xE4t \xC3";  // Latin-1 umlaut, truncated sequence
    const std::string text = json::to_text(bad);
    EXPECT_EQ(text, "\"Ger\xEF\xBF\xBDt \xEF\xBF\xBD\"");
    EXPECT_TRUE(json::parse<std::string>(text));
    // Escapes before and after the bad byte, behind what the writer holds already.
    const std::vector<std::string> both = {"ok", "a\"\n\xC3 \\\x01\xE2\x82\xAC"};
    // The first element puts text into the output before the bad byte turns up. Nothing already
    // written may be lost, repeated or escaped twice by the repair.
    EXPECT_EQ(json::to_text(both), "[\"ok\",\"a\\\"\\n\xEF\xBF\xBD \\\\\\u0001\xE2\x82\xAC\"]");
}

TEST(Utf8, RepairReplacesEachBrokenOffSequenceOnce) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    // A lead byte and the valid continuation bytes after it count as one broken sequence; a byte
    // that cannot continue it is judged afresh. After \xE0 the second byte must be at least \xA0,
    // so \xE0\x80 gives two replacements. The \xFF literal is split because the following a is a
    // hex digit and would join the escape.
    const Case cases[] = {
        {"ok ä", "ok ä"},
        {"\xE2\x82x", r + "x"},          // a three-byte character cut after two bytes
        {"\xF0\x9F\x98", r},              // a four-byte character cut after three bytes
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
        {"\x80\x80", r + r},               // stray continuation bytes count one by one
        {"\xC0\xAF", r + r},               // overlong: no lead byte can start it
        {"\xED\xA0\x80", r + r + r},       // encoded surrogate: the second byte is out of range
        {"\xE0\x80", r + r},
        {"\xFF"
         "a\xC3",
         r + "a" + r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proxy_core::util::to_valid_utf8(c.in), c.out) << c.in;
        EXPECT_TRUE(proxy_core::util::is_valid_utf8(proxy_core::util::to_valid_utf8(c.in)));
    }
}

TEST(JsonWriter, WritesCompactlyWithCommasInTheRightPlaces) {
    // Covers a comma after an empty container, a key whose value is a nested array, and an empty
    // optional, which is written as null instead of dropping its field.
    json::Writer w;
    w.begin_object()
        .field("a", std::vector<int>{1, 2})
        .field("b", std::vector<std::string>{})
        .key("c")
        .begin_array()
        .begin_object()
        .end_object()
        .begin_array()
        .end_array()
        .null()
        .end_array()
        .field("d", std::optional<std::string>{})
        .field("e", std::optional<std::string>{"x"})
        .field("f", true)
        .end_object();
    EXPECT_EQ(w.str(), R"({"a":[1,2],"b":[],"c":[{},[],null],"d":null,"e":"x","f":true})");
}

TEST(JsonWriter, IntegersAreWrittenInFullInDecimal) {
    EXPECT_EQ(json::to_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    // The magnitude of this minimum does not fit into int64_t, so negating the value before
    // printing its digits would overflow.
    EXPECT_EQ(json::to_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(json::to_text(std::uint32_t{0}), "0");
    EXPECT_EQ(json::to_text(std::int16_t{-7}), "-7");
}

TEST(JsonWriter, GenericValuesHaveTheirKeysInAscendingByteOrder) {
    nlohmann::json v = nlohmann::json::parse(
        R"({"timeout_minuten":30,"charset":"cp437","export_dir":"C:\\x","Z":null,"\u00e4":1,"a":[{"y":1,"b":2.5}]})");
    EXPECT_EQ(json::to_text(v),
              R"({"Z":null,"a":[{"b":2.5,"y":1}],"charset":"cp437","export_dir":"C:\\x","timeout_minuten":30,"ä":1})");
    EXPECT_EQ(json::to_text(nlohmann::json(-3)), "-3");
    EXPECT_EQ(json::to_text(nlohmann::json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(json::to_text(nlohmann::json(0.1)), "0.1");
    EXPECT_EQ(json::to_text(nlohmann::json::object()), "{}");
    EXPECT_EQ(json::to_text(nlohmann::json::array()), "[]");
}

TEST(JsonWriter, MapsAreWrittenInKeyOrder) {
    std::map<std::string, nlohmann::json> m{{"b", 1}, {"a", "x"}};
    EXPECT_EQ(json::to_text(m), R"({"a":"x","b":1})");
}

TEST(JsonWriter, UuidsAreWrittenInLowerCase) {
    auto id = proxy_core::util::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
    ASSERT_TRUE(id);
    EXPECT_EQ(json::to_text(*id), "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"");
}

TEST(Utf8, ValidityFollowsTheStandardRules) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"abc", true},
        {"ä€😀", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\x80", false},
        {"\xC3", false},
        {"\xE2\x82", false},
        {"\xFF", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proxy_core::util::is_valid_utf8(c.text), c.valid) << c.text;
        // At every place of a longer text too: ASCII is passed over in words of eight bytes.
        for (std::size_t at = 0; at <= 17; ++at) {
            // At 17 a truncated sequence is cut by the end of the text; at smaller values it is
            // cut by a z. Both have to be rejected.
            const std::string text = std::string(at, 'a') + c.text + std::string(17 - at, 'z');
            EXPECT_EQ(proxy_core::util::is_valid_utf8(text), c.valid) << text;
        }
    }
}
