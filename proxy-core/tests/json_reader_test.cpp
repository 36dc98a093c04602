/*
 * Pins down how JSON text becomes typed values, and what kind, field and position an error carries
 * when it does not. Two sample records describe their fields in tables inside read_value
 * overloads; parse and from_value reach these by the record's type, so the same rules hold for
 * text and for values already parsed. The cases go from record fields over numbers, syntax,
 * positions and UTF-8 to nesting depth. The last one holds a quick syntax check against the full
 * lexer over many mutated texts.
 */
#include "proxy_core/json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace json = proxy_core::json;
using json::ErrorKind;

namespace {

// A small record with one field of each kind the records use.
struct Inner {
    std::string a;
    bool flag = false;
};

// Stands in the namespace of its record, because the parse templates find it by the type of the
// argument; elsewhere the call would not see it.
json::Status read_value(json::Reader& r, Inner& v) {
    return r.object("Inner", {json::req("a", v.a), json::req("flag", v.flag)});
}

// Covers the ways a field may be declared: required, optional, with a default, a nested record and
// a list.
struct Sample {
    std::string name;
    std::uint64_t count = 0;
    std::optional<std::string> note;
    std::uint64_t days = 0;
    std::int64_t ts = 0;
    Inner inner;
    std::vector<std::string> tags;
};

// The order of this table is part of the behaviour: of several missing required keys, the first
// listed here is the one reported. The order of keys in the text plays no role.
json::Status read_value(json::Reader& r, Sample& v) {
    return r.object("Sample", {
                                  json::req("name", v.name),
                                  json::req("count", v.count),
                                  json::opt("note", v.note),
                                  json::dflt("days", v.days, std::uint64_t{30}),
                                  json::req("ts", v.ts),
                                  json::req("inner", v.inner),
                                  json::dflt("tags", v.tags, std::vector<std::string>{}),
                              });
}

// Every value differs from the field's default, 2 instead of 30 for "days" for instance, so a key
// that was silently not read would show.
constexpr const char* kComplete =
    R"({"name":"x","count":1,"note":"n","days":2,"ts":-5,"inner":{"a":"b","flag":true},"tags":["t"]})";

}  // namespace

// Keys are matched by name, at the outer level and in the nested record alike.
TEST(JsonReader, ReadsACompleteRecordWithKeysInAnyOrder) {
    auto forward = json::parse<Sample>(kComplete);
    ASSERT_TRUE(forward) << forward.error();
    auto reversed = json::parse<Sample>(
        R"({"tags":["t"],"inner":{"flag":true,"a":"b"},"ts":-5,"days":2,"note":"n","count":1,"name":"x"})");
    ASSERT_TRUE(reversed) << reversed.error();
    // One set of checks over both results, so the two orders are held to the same values.
    for (const Sample* s : {&*forward, &*reversed}) {
        EXPECT_EQ(s->name, "x");
        EXPECT_EQ(s->count, 1u);
        EXPECT_EQ(s->note, "n");
        EXPECT_EQ(s->days, 2u);
        EXPECT_EQ(s->ts, -5);
        EXPECT_EQ(s->inner.a, "b");
        EXPECT_TRUE(s->inner.flag);
        EXPECT_EQ(s->tags, std::vector<std::string>{"t"});
    }
}

TEST(JsonReader, MissingOptionalAndDefaultedKeysTakeNoneAndTheDefault) {
    // Holds the required keys and nothing else.
    auto s = json::parse<Sample>(R"({"name":"","count":0,"ts":0,"inner":{"a":"","flag":false}})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->name, "");  // an empty text is a text
    EXPECT_FALSE(s->note);
    // The 30 comes from the field table; the member's own initial value is 0 and would show here
    // if the default were not applied.
    EXPECT_EQ(s->days, 30u);
    EXPECT_TRUE(s->tags.empty());
}

// Null and a missing key are two different things: only an optional field treats them alike.
TEST(JsonReader, NullIsAcceptedOnlyForOptionalFields) {
    auto ok = json::parse<Sample>(R"({"name":"x","count":1,"note":null,"ts":0,"inner":{"a":"","flag":false}})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(ok->note);

    struct Case {
        const char* text;
        const char* context;
    };
    const Case cases[] = {
        {R"({"name":null,"count":1,"ts":0,"inner":{"a":"","flag":false}})", "Sample.name"},
        // a default applies only when the key is missing, never for null
        {R"({"name":"x","count":1,"days":null,"ts":0,"inner":{"a":"","flag":false}})", "Sample.days"},
        {R"({"name":"x","count":1,"ts":0,"inner":{"a":"","flag":false},"tags":null})", "Sample.tags"},
        {R"({"name":"x","count":1,"ts":0,"inner":null})", "Sample.inner"},
    };
    for (const Case& c : cases) {
        auto r = json::parse<Sample>(c.text);
        ASSERT_FALSE(r) << c.text;
        // Null in another field is a wrong type, not a missing field, and the context names the
        // record and the field.
        EXPECT_EQ(r.error().kind, ErrorKind::Type) << c.text;
        EXPECT_EQ(r.error().context, c.context) << c.text;
    }
}

TEST(JsonReader, TheFirstMissingRequiredKeyInTableOrderIsNamed) {
    struct Case {
        const char* text;
        const char* missing;
    };
    // In the second text both "name" and "count" are missing and the first in the table is named,
    // although other keys came earlier in the text. In the last one the outer record is complete
    // and the error comes from the nested one.
    const Case cases[] = {
        {R"({})", "name"},
        {R"({"inner":{"a":"","flag":true},"ts":1})", "name"},
        {R"({"name":"x","inner":{"a":"","flag":true}})", "count"},
        {R"({"name":"x","count":1,"inner":{"a":"","flag":true}})", "ts"},
        {R"({"name":"x","count":1,"ts":1,"inner":{"flag":true}})", "a"},
    };
    for (const Case& c : cases) {
        auto r = json::parse<Sample>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, ErrorKind::MissingField) << c.text;
        EXPECT_EQ(r.error().field, c.missing) << c.text;
        // The text shown to a person puts the key in backquotes.
        EXPECT_NE(r.error().text().find(std::string("`") + c.missing + "`"), std::string::npos) << r.error();
    }
}

// Only keys in the field table are checked for this, and it holds in nested records too. In the
// third text the first "note" is null: a key counts as given even when its value leaves the field
// empty.
TEST(JsonReader, ADeclaredKeyGivenTwiceIsAnErrorEvenWithEqualValues) {
    const char* cases[] = {
        R"({"name":"x","name":"x","count":1,"ts":0,"inner":{"a":"","flag":false}})",
        R"({"name":"x","count":1,"ts":0,"inner":{"a":"","flag":false,"flag":false}})",
        R"({"note":null,"name":"x","count":1,"note":"n","ts":0,"inner":{"a":"","flag":false}})",
    };
    for (const char* text : cases) {
        auto r = json::parse<Sample>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind, ErrorKind::DuplicateField) << text;
    }
    EXPECT_EQ(json::parse<Sample>(cases[0]).error().field, "name");
}

TEST(JsonReader, UnknownKeysAreSkippedWithTheirWholeValue) {
    // The unknown value holds "name" and "count" itself, with wrong types. They must be skipped
    // with it and neither fill the outer fields nor count as duplicates.
    auto s =
        json::parse<Sample>(R"({"zzz":{"name":5,"deep":[1,{"count":"x"},[null,true]]},"name":"x","count":1,"ts":0,)"
                            R"("inner":{"a":"","flag":false,"extra":[{"a":1}]},"other":[],"x":null,"y":-1.5e3})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->name, "x");
    EXPECT_EQ(s->count, 1u);
}

// An object may pass its unknown keys to a function instead of skipping them.
TEST(JsonReader, UnknownKeysMayBeCollectedByAHandler) {
    std::string name;
    std::vector<std::pair<std::string, nlohmann::json>> rest;
    // The int is only a result type to satisfy the template; the callback writes to the variables
    // outside.
    auto r = json::parse_with<int>(R"({"b":[1],"name":"n","a":{"k":true}})", [&](json::Reader& rd, int&) {
        return rd.object("Flat", {json::req("name", name)}, [&](json::Reader& rr, const std::string& key) {
            nlohmann::json v;
            // The handler has to consume the value that belongs to the key, since the reader
            // stands right before it. Its status is handed back, so an error inside the value ends
            // the whole object.
            auto s = rr.read_any(v);
            rest.emplace_back(key, std::move(v));
            return s;
        });
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(name, "n");
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].first, "b");  // in the order met
    // The second entry is "a": the declared "name" between the two did not reach the handler.
    EXPECT_EQ(rest[1].second, nlohmann::json({{"k", true}}));
}

TEST(JsonReader, UnsignedIntegersMustBeWholeNonNegativeAndInRange) {
    struct Case {
        const char* text;
        // Decides which branch below runs; where a value is given, `kind` is only a filler.
        std::optional<std::uint64_t> value;  // none: refused
        ErrorKind kind;
    };
    // The number's spelling counts, not just its value: 30.0 and 1e2 are whole, yet refused, and
    // so is -0 for its sign. The largest accepted number is 2^64 - 1; one more is an invalid value
    // and must not wrap to 0. A token that is no number is a type error.
    const Case cases[] = {
        {"0", 0u, ErrorKind::Syntax},
        {"30", 30u, ErrorKind::Syntax},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), ErrorKind::Syntax},
        {"18446744073709551616", std::nullopt, ErrorKind::InvalidValue},
        {"99999999999999999999999", std::nullopt, ErrorKind::InvalidValue},
        {"-1", std::nullopt, ErrorKind::InvalidValue},
        {"-0", std::nullopt, ErrorKind::InvalidValue},
        {"-18446744073709551616", std::nullopt, ErrorKind::InvalidValue},
        {"30.0", std::nullopt, ErrorKind::InvalidValue},
        {"1.5", std::nullopt, ErrorKind::InvalidValue},
        {"1e2", std::nullopt, ErrorKind::InvalidValue},
        {"1E2", std::nullopt, ErrorKind::InvalidValue},
        {"-0.0", std::nullopt, ErrorKind::InvalidValue},
        {"\"5\"", std::nullopt, ErrorKind::Type},
        {"true", std::nullopt, ErrorKind::Type},
        {"null", std::nullopt, ErrorKind::Type},
        {"[1]", std::nullopt, ErrorKind::Type},
    };
    for (const Case& c : cases) {
        auto r = json::parse<std::uint64_t>(c.text);
        if (c.value) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error();
        }
    }
}

TEST(JsonReader, SignedIntegersTakeASignButNoFractionOrExponent) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // Here -0 is allowed and gives 0, unlike in the unsigned case. The limits lie at 2^63 - 1 and
    // -2^63, and one step beyond either is refused instead of wrapping.
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"-1", -1},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1.5", std::nullopt},
        {"-1e3", std::nullopt},
        {"1.0", std::nullopt},
        {"\"1\"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = json::parse<std::int64_t>(c.text);
        if (c.value) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            EXPECT_FALSE(r) << c.text;
        }
    }
}

// 4294967296 is 2^32 and fits easily into 64 bits, so the refusal has to come from a check against
// the field's own type; without it the value would be cut to 0.
TEST(JsonReader, NarrowIntegerFieldsCheckTheirOwnRange) {
    EXPECT_EQ(json::parse<std::uint32_t>("4294967295").value(), 4294967295u);
    EXPECT_EQ(json::parse<std::uint32_t>("4294967296").error().kind, ErrorKind::InvalidValue);
    EXPECT_EQ(json::parse<std::uint16_t>("65535").value(), 65535u);
    EXPECT_FALSE(json::parse<std::uint16_t>("65536"));
    EXPECT_EQ(json::parse<std::int32_t>("-2147483648").value(), std::numeric_limits<std::int32_t>::min());
    EXPECT_FALSE(json::parse<std::int32_t>("2147483648"));
}

TEST(JsonReader, ATextHoldsExactlyOneValueWithOnlyWhitespaceAround) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Whitespace means space, tab, line feed and carriage return; form feed and vertical tab are
    // refused even though C's isspace accepts them. An empty text or one of blanks alone holds no
    // value and is an error too.
    const Case cases[] = {
        {"[]", true},
        {" \t\r\n[] \t\r\n", true},
        {"[]\n\n", true},
        {"[][]", false},
        {"[] []", false},
        {"[]x", false},
        {"[],", false},
        {"[]\f", false},
        {"[]\v", false},
        {"\f[]", false},
        {"", false},
        {"   ", false},
        {"\xEF\xBB\xBF[]", false},  // a byte-order mark is not whitespace
        {"/* c */[]", false},       // no comments
        {"[] // c", false},
        {"[1,]", false},
        {"{'a':1}", false},
        {"[", false},
        {"[\"a]", false},
        {"NaN", false},
    };
    for (const Case& c : cases) {
        auto r = json::parse<std::vector<std::uint64_t>>(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << '"' << c.text << '"';
        // The mismatch was already reported above; the second condition keeps error() from being
        // read on a result that has none.
        if (!c.ok && !r) {
            EXPECT_EQ(r.error().kind, ErrorKind::Syntax) << c.text;
        }
    }
}

TEST(JsonReader, SyntaxErrorsCarryLineAndColumn) {
    auto r = json::parse<Sample>("{\n  \"name\": \"x\",\n  \"count\": tru\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Syntax);
    EXPECT_EQ(r.error().line, 3u);  // the line of the bad literal, not the next one
    // On that line the "t" stands in column 12 and the line feed in column 15, so any place within
    // the broken word is accepted.
    EXPECT_GE(r.error().column, 12u);
    EXPECT_LE(r.error().column, 15u);
    EXPECT_NE(r.error().text().find("Zeile 3"), std::string::npos) << r.error();

    // The text ends after two blanks on its third line; the error points to the last byte there
    // is, column 2.
    auto early = json::parse<Sample>("{\"name\":\n\n  ");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().line, 3u);
    EXPECT_EQ(early.error().column, 2u);

    // The array itself is complete; the position is that of the "x" behind it.
    auto trailing = json::parse<std::vector<int>>("[1]\n  x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().line, 2u);
    EXPECT_EQ(trailing.error().column, 3u);
}

TEST(JsonReader, RecordErrorsCarryThePositionWhereReadingStopped) {
    // A quoted number is still a string, so the field's type is wrong; the text is sound JSON, yet
    // the error carries a position as a syntax error does.
    auto r = json::parse<Sample>("{\"name\":\"x\",\n\"count\":\"1\"}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Type);
    EXPECT_EQ(r.error().context, "Sample.count");
    EXPECT_EQ(r.error().line, 2u);
    EXPECT_TRUE(r.error().has_position());
}

TEST(JsonReader, ANulByteIsNeverTakenForTheEndOfTheText) {
    using namespace std::string_view_literals;
    struct Case {
        // A view with its own length: a plain C string would end at the NUL and hide the very byte
        // under test.
        std::string_view text;
        std::size_t line;
        std::size_t column;
    };
    const Case cases[] = {
        {"[1]\0"sv, 1, 4},    {"[1]\0[2]"sv, 1, 4}, {"[1] \n \0 x"sv, 2, 2},
        {"[1,\0 2]"sv, 1, 4}, {"\0[1]"sv, 1, 1},    {"[\"a\0\"]"sv, 1, 4},  // inside a string: a raw control character
    };
    for (const Case& c : cases) {
        auto r = json::parse<std::vector<std::uint64_t>>(c.text);
        ASSERT_FALSE(r) << c.text.size();
        EXPECT_EQ(r.error().kind, ErrorKind::Syntax);
        EXPECT_EQ(r.error().line, c.line) << r.error();
        EXPECT_EQ(r.error().column, c.column) << r.error();
    }
}

TEST(JsonReader, AValueErrorOnANumberPointsAtTheNumber) {
    // The lexer reads one byte past a number; the error must not move to that byte or the next line.
    struct Case {
        const char* text;
        std::size_t line;
        std::size_t column;
    };
    // The column is that of the number's last character. In the second text the key, its quotes
    // and the colon end at column 8, so 77 takes columns 9 and 10 and the error names 10.
    const Case cases[] = {
        {"{\"name\":\n7\n}", 2, 1},
        {"{\"name\":77,\"count\":1}", 1, 10},
        {"{\"name\":\"x\",\"count\":-1}", 1, 22},
        {"{\"name\":\"x\",\n\"count\":1.5\n}", 2, 11},
        {"{\"name\":\"x\",\"count\":1,\"ts\":1e3 }", 1, 30},
    };
    for (const Case& c : cases) {
        auto r = json::parse<Sample>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().line, c.line) << c.text << ": " << r.error();
        EXPECT_EQ(r.error().column, c.column) << c.text << ": " << r.error();
    }
    // Here nothing follows the number, so stepping back one byte without looking would give column
    // 1.
    auto last = json::parse<std::string>("12");
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().column, 2u);
}

TEST(JsonReader, ErrorTextsDoNotQuoteTheTextsOfTheDocument) {
    // Each text fails at another point: in a string, between tokens, at a bare word, at the type
    // of the whole, and at a number under an unknown key.
    const char* cases[] = {
        "{\"name\":\"Mustermann\nKarl\"}",  // raw line feed inside a string
        "{\"name\":\"Mustermann\" \"Karl\"}",  // missing comma
        "{\"name\":\"Mustermann\",\"count\":Karl}", "[\"Mustermann\",Karl]",
        "{\"name\":\"x\",\"Mustermann\":1e4000}",  // a number too large for a double
    };
    for (const char* text : cases) {
        auto r = json::parse<Sample>(text);
        ASSERT_FALSE(r) << text;
        // Neither values nor unknown keys may appear in the message, nor the digits of the number,
        // nor the JSON library's own wording, which could quote them.
        EXPECT_EQ(r.error().text().find("Mustermann"), std::string::npos) << r.error();
        EXPECT_EQ(r.error().text().find("Karl"), std::string::npos) << r.error();
        EXPECT_EQ(r.error().text().find("4000"), std::string::npos) << r.error();
        EXPECT_EQ(r.error().text().find("json.exception"), std::string::npos) << r.error();
    }
}

TEST(JsonReader, StringsMustBeValidUtf8AndKeysCompareByteForByte) {
    // C3 opens a sequence of two bytes, and the closing quote is no valid second one.
    EXPECT_FALSE(json::parse<std::string>("\"\xC3\""));
    EXPECT_FALSE(json::parse<std::string>("\"\xED\xA0\x80\""));  // encoded surrogate
    EXPECT_FALSE(json::parse<std::string>(R"("\ud800")"));  // lone surrogate escape
    // A raw literal, so the escapes reach the parser as written and are resolved there, not by the
    // compiler.
    EXPECT_EQ(json::parse<std::string>(R"("M\u00fcller \"x\"\n")").value(), "Müller \"x\"\n");
    EXPECT_EQ(json::parse<std::string>("\"Müller\"").value(), "Müller");

    // "Name" is not "name"; "na\u006de" is "name" after unescaping, as JSON defines it.
    auto wrong_case = json::parse<Inner>(R"({"A":"x","flag":true})");
    ASSERT_FALSE(wrong_case);
    EXPECT_EQ(wrong_case.error().field, "a");
    EXPECT_TRUE(json::parse<Inner>(R"({"\u0061":"x","flag":true})"));
}

TEST(JsonReader, AWrongTypeNamesTheRecordAndField) {
    auto r = json::parse<Sample>(R"({"name":"x","count":1,"ts":0,"inner":5})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Type);
    EXPECT_NE(r.error().text().find("Sample.inner"), std::string::npos) << r.error();
    // The text also names the record that was expected in place of the 5.
    EXPECT_NE(r.error().text().find("Inner"), std::string::npos) << r.error();

    // At the top level there is no field to name, only the record.
    auto top = json::parse<Sample>("[]");
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().kind, ErrorKind::Type);
    EXPECT_NE(top.error().text().find("Sample"), std::string::npos) << top.error();

    auto nested = json::parse<Sample>(R"({"name":"x","count":1,"ts":0,"inner":{"a":1,"flag":true}})");
    ASSERT_FALSE(nested);
    // Only the innermost record and its field are named, not the whole path through Sample.
    EXPECT_EQ(nested.error().context, "Inner.a");
}

TEST(JsonReader, OneBadListElementFailsTheWholeList) {
    // The first element is good and the second lacks "flag"; no partial list is returned.
    auto r = json::parse<std::vector<Inner>>(R"([{"a":"x","flag":true},{"a":"y"}])");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::MissingField);
    EXPECT_TRUE(json::parse<std::vector<Inner>>("[]").value().empty());
}

TEST(JsonReader, MapsOfGenericValuesKeepTheLaterOfTwoEqualKeys) {
    // Map keys are data and not declared fields, so a repeated one is no error here: three pairs
    // give two entries, and the later "z" wins even though its type differs.
    auto m =
        json::parse<std::map<std::string, nlohmann::json>>(R"({"z":1,"a":{"y":[1,2.5,"x"],"b":null},"z":"later"})");
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->size(), 2u);
    // std::map is sorted by key, so "a" comes first although the text began with "z".
    EXPECT_EQ(m->begin()->first, "a");
    EXPECT_EQ(m->at("z"), "later");
    EXPECT_EQ(m->at("a")["y"][1], 2.5);
    using GenericMap = std::map<std::string, nlohmann::json>;
    EXPECT_FALSE(json::parse<GenericMap>("[]"));
}

TEST(JsonReader, GenericValuesTakeAnything) {
    for (const char* text : {"null", "true", "-3", "18446744073709551615", "1.5", "\"s\"", "[]", "{}", "[[{}]]"}) {
        auto v = json::parse<nlohmann::json>(text);
        ASSERT_TRUE(v) << text << ": " << v.error();
        // Compared with the library's own parse, so that nothing is lost on the way, such as the
        // sign or the full range of an unsigned 64-bit number.
        EXPECT_EQ(*v, nlohmann::json::parse(text)) << text;
    }
}

TEST(JsonReader, ReadsFromAnAlreadyParsedValueByTheSameRules) {
    auto good = json::from_value<Sample>(nlohmann::json::parse(kComplete));
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->ts, -5);
    EXPECT_EQ(good->inner.a, "b");

    // The unknown "extra" is skipped as in a text, and "count" is the first required key that is
    // missing.
    auto missing = json::from_value<Sample>(nlohmann::json::parse(R"({"name":"x","extra":[1]})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::MissingField);
    EXPECT_EQ(missing.error().field, "count");
    // There is no text the caller could look into, so no position is claimed.
    EXPECT_FALSE(missing.error().has_position());

    EXPECT_EQ(json::from_value<std::uint64_t>(nlohmann::json(-1)).error().kind, ErrorKind::InvalidValue);
    // A floating-point 30 is refused like the text "30.0", though its value is whole.
    EXPECT_EQ(json::from_value<std::uint64_t>(nlohmann::json(30.0)).error().kind, ErrorKind::InvalidValue);
    EXPECT_EQ(json::from_value<std::uint64_t>(nlohmann::json(7)).value(), 7u);
    // Beyond the signed range; a plain conversion would have turned it into -1.
    EXPECT_EQ(json::from_value<std::int64_t>(nlohmann::json(std::numeric_limits<std::uint64_t>::max())).error().kind,
              ErrorKind::InvalidValue);
    EXPECT_EQ(json::from_value<std::string>(nlohmann::json(1)).error().kind, ErrorKind::Type);
}

// A parsed value is read through its text, so what no text could hold is refused as a whole.
TEST(JsonReader, AParsedValueThatNoTextCouldHoldIsRefused) {
    // The byte FF does not occur in UTF-8, so this string cannot be written out as JSON.
    const nlohmann::json not_utf8 = std::string("\xFF");
    // The mark the library leaves for a failed parse; it is no JSON value and has no text of its
    // own.
    const nlohmann::json discarded(nlohmann::json::value_t::discarded);
    for (const nlohmann::json* v : {&not_utf8, &discarded}) {
        auto r = json::from_value<nlohmann::json>(*v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Syntax);
        // The failure arises in turning the value into text, so there is no place in a document to
        // point to.
        EXPECT_FALSE(r.error().has_position());
    }
}

TEST(JsonReader, UuidsAreReadInEveryAcceptedFormAndRefusedOtherwise) {
    const std::string canonical = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
    auto id = json::parse<proxy_core::util::Uuid>(canonical);
    ASSERT_TRUE(id) << id.error();
    // Braces and capitals are accepted and give the same id as the canonical form, so ids compare
    // equal whichever way they were written.
    EXPECT_EQ(json::parse<proxy_core::util::Uuid>("\"{67E55044-10B1-426F-9247-BB680E5FE0C8}\"").value(), *id);
    auto bad = json::parse<proxy_core::util::Uuid>("\"67e55044\"");
    ASSERT_FALSE(bad);
    // A string that is no id is an invalid value; a number in its place is a type error.
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidValue);
    EXPECT_EQ(json::parse<proxy_core::util::Uuid>("5").error().kind, ErrorKind::Type);
}

TEST(JsonReader, NestingIsBoundedSoAHostileTextCannotExhaustTheStack) {
    // nested(3) is "[[[]]]": the given depth of arrays, the innermost empty.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse<nlohmann::json>(nested(500)));
    auto deep = json::parse<nlohmann::json>(nested(100000));
    ASSERT_FALSE(deep);
    // Too deep a text is reported like any other syntax error; an unbounded recursion would crash
    // the process instead.
    EXPECT_EQ(deep.error().kind, ErrorKind::Syntax);
    // a skipped value is bounded the same way
    EXPECT_TRUE(json::parse<Inner>("{\"x\":" + nested(500) + ",\"a\":\"\",\"flag\":true}"));
    // Skipping has to follow the nesting as well, so an unknown key must not be a way round the
    // limit.
    EXPECT_FALSE(json::parse<Inner>("{\"x\":" + nested(100000) + ",\"a\":\"\",\"flag\":true}"));

    // a parsed value (a command argument) is bounded the same way
    nlohmann::json value = nlohmann::json::array();
    // Wraps the value in one more array each time, moving it so that the growing tree is not
    // copied; 2001 levels at the end.
    for (int i = 0; i < 2000; ++i) value = nlohmann::json::array({std::move(value)});
    EXPECT_EQ(json::from_value<nlohmann::json>(value).error().kind, ErrorKind::Syntax);
    EXPECT_TRUE(json::from_value<nlohmann::json>(nlohmann::json::parse(nested(500))));
}

// The text check has a quick pass for the common text and nlohmann's lexer for everything else;
// the quick pass may only ever accept what the lexer accepts, and the array length it counts on the
// way is the Reader's. Held over a table of texts at the edges of the grammar and over many small
// mutations of them.
TEST(JsonReader, TheQuickCheckAcceptsOnlyWhatTheLexerAccepts) {
    const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
    // Exactly 512 levels are accepted and so belong to the quick texts below; one more is among
    // the edges.
    const std::string deep_bad = std::string(513, '[') + std::string(513, ']');
    // Texts the quick pass must accept by itself (else the common case pays the lexer again).
    const std::vector<std::string> quick = {
        kComplete,
        R"({"name":"M\u00fcller \"Q\" \\ \/ \b\f\n\r\t\u0001","v":"\ud83d\ude00 J\u00F6","x":"\u0000"})",
        "{\"a\":\"J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \x7f\"}",
        " \r\n\t{ \"a\" : [ 1 , -0 , 0.5 , -1.5e-3 , 1E+2 , 2e-0 , true , false , null , { } , [ ] ] }\t\n",
        R"([0,-1,123456789012345678,18446744073709551615,-9223372036854775808,12345678901234567890123])",
        R"("text")",
        "0",
        "-0.0e0",
        "true",
        "null",
        "[]",
        "{}",
        deep_ok,
        R"( [ [1,2] , {"a":[3,[]]},"x,]",[],{} ] )",
    };
    // Texts at the edges: each either accepted by both passes or by the lexer alone, or refused.
    const std::vector<std::string> edges = {
        "",
        " ",
        "\xef\xbb\xbf{}",
        "{}\xef\xbb\xbf",
        std::string("{}\0", 3),
        std::string("\0{}", 3),
        std::string("[\"a\0b\"]", 7),
        "{} x",
        "{}{}",
        "[1,]",
        "[,1]",
        "{\"a\":1,}",
        "{\"a\"}",
        "{\"a\":}",
        "{1:2}",
        "{\"a\" 1}",
        "[1 2]",
        "[",
        "]",
        "{",
        "\"abc",
        "\"a\\\"",
        "01",
        "-01",
        "1.",
        ".5",
        "+1",
        "-",
        "1e",
        "1e+",
        "1E-",
        "0x10",
        "1e400",
        "-1e400",
        "1e-400",
        "1.7976931348623157e308",
        "1.8e308",
        std::string(400, '9'),
        "tru",
        "truex",
        "nul",
        "nulll",
        "falsee",
        "True",
        "NaN",
        "Infinity",
        "\"\\x\"",
        "\"\\u12G4\"",
        "\"\\u123\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\\ud800\\udbff\"",
        "\"\\ud800x\"",
        "\"\\ud800\\\"",
        "\"\\uDBFF\\uDFFF\"",
        "\"a\tb\"",
        "\"a\nb\"",
        "\"\x1f\"",
        "\"\xc3\x28\"",
        "\"\xc0\xaf\"",
        "\"\xc1\xbf\"",
        "\"\xe0\x80\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xed\x9f\xbf\"",
        "\"\xf0\x8f\xbf\xbf\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xf5\x80\x80\x80\"",
        "\"\xe2\x82\"",
        "\"\xe2\x82",
        "\"\x80\"",
        "\"\xff\"",
        "[\"\xc3\"]",
        deep_bad,
        "[1]/*c*/",
        "//c\n[1]",
        "['a']",
        "{\"a\":1}\n\n",
        "\n\n{\"a\":\n1x}",
        "[1e5,-2E-5,0e0,0.0]",
    };
    // The elements of a top-level array as the Reader counts them, the way without the quick pass.
    const auto read_length = [](const std::string& text) -> std::optional<std::uint64_t> {
        // The two checks report in opposite senses: the lexer's returns an error, or nothing when
        // the text is good, while the quick one returns true when it accepts.
        if (json::detail::lexer_check(text)) return std::nullopt;
        auto reader = json::Reader::from_text(text);
        std::uint64_t n = 0;
        // The callback runs once for each element and must consume it, hence the skip. A text
        // whose top value is no array makes the call fail, and the length is then none, not 0.
        if (!reader || !reader->array("Liste", [&n](json::Reader& e) {
                ++n;
                return e.skip();
            }))
            return std::nullopt;
        return n;
    };
    for (const auto& text : quick) {
        // Agreement alone would not be enough here: a quick pass that refused everything would
        // agree with the lexer and save nothing.
        EXPECT_TRUE(json::detail::quick_check(text)) << text;
        // Both sides are none for texts such as "{}" or "0", and a number for arrays. Commas and
        // brackets inside strings must not count: the last quick text has five elements.
        EXPECT_EQ(json::array_length(text), read_length(text)) << text;
        EXPECT_EQ(json::detail::lexer_check(text), std::nullopt) << text;
    }
    // Mutations start from good and bad texts alike, since one edit can also mend a broken text.
    std::vector<std::string> seeds = quick;
    seeds.insert(seeds.end(), edges.begin(), edges.end());
    const auto agrees = [&](const std::string& text) {
        // The only forbidden pair is a quick yes with a lexer error. A quick no for a good text is
        // allowed, because the lexer then decides.
        if (json::detail::quick_check(text) && json::detail::lexer_check(text)) return false;
        // Also holds for refused texts, where both lengths have to be none.
        return json::array_length(text) == read_length(text);
    };
    for (const auto& text : edges) EXPECT_TRUE(agrees(text)) << text;

    // Mutations: a byte replaced by one that matters to the grammar, a byte inserted or removed, a
    // cut; fixed seed, so a failure repeats.
    static constexpr char kBytes[] =
        "\"\\/{}[],: \t\n\r0123456789-+.eEuabtnfrlsx\x00\x01\x1f\x7f\x80\xbf\xc0\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff";
    // The length is given because the constructor would otherwise stop at the NUL inside; the one
    // byte taken off is the literal's own terminator.
    const std::string alphabet(kBytes, sizeof kBytes - 1);  // the NUL byte among them included
    // The generator's sequence is laid down by the C++ standard and is reduced with a plain
    // remainder; the standard distributions may differ between libraries and would give other
    // texts elsewhere.
    std::mt19937 random(20261219);
    std::size_t mutations = 0;
    for (int round = 0; round < 40000; ++round) {
        std::string text = seeds[random() % seeds.size()];
        // The longest seeds, the nested ones of 1024 and 1026 bytes, stay under this bound, so the
        // depth limit is mutated too.
        if (text.size() > 2000) continue;
        // One to three edits on top of each other.
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
            // May equal the text's length, which lets an insertion append at the end. Replacing
            // and removing have no byte there and check for it first.
            const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
            const char byte = alphabet[random() % alphabet.size()];
            switch (random() % 4) {
                case 0:
                    if (at < text.size()) text[at] = byte;
                    break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
                case 2:
                    if (at < text.size()) text.erase(at, 1);
                    break;
                // The position never exceeds the length, so this only cuts and never pads with NUL
                // bytes.
                default: text.resize(at); break;
            }
        }
        ++mutations;
        // Stops at the first difference; PrintToString escapes the unprintable bytes, so the text
        // can be copied into the edges above.
        ASSERT_TRUE(agrees(text)) << "the quick pass differs from the lexer and reader: "
                                  << ::testing::PrintToString(text);
    }
    // Guards the loop itself: if longer seeds made most rounds skip, the test would otherwise pass
    // having checked little.
    EXPECT_GT(mutations, 30000u);
}
