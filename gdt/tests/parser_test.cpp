#include "gdt/parser.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gdt/fields.hpp"
#include "../src/record_reader.hpp"

// Readable failure output for the library's value types.
namespace gdt::parser {
void PrintTo(const GdtField& f, std::ostream* os) { *os << "field " << f.id; }
void PrintTo(const GdtLine& l, std::ostream* os) { *os << l.id << "=\"" << l.content << "\""; }
void PrintTo(const GdtError& e, std::ostream* os) { *os << e.display(); }
}  // namespace gdt::parser

namespace {

using namespace std::string_literals;
using gdt::encoding::GdtCharset;
using gdt::parser::GdtError;
using gdt::parser::GdtField;
using gdt::parser::GdtLine;
using gdt::parser::GdtRecord;
using gdt::parser::parse_line;
using gdt::parser::parse_record;
using gdt::parser::write_line;

// --- single lines ---------------------------------------------------------------------------

struct LineCase {
    std::string line;
    std::uint16_t id;
    std::string content;
};

TEST(ParseLine, ReadsIdentifierAndContent) {
    const std::vector<LineCase> cases = {
        {"0153101Muster\r\n", 3101, "Muster"},
        {"0153101Muster", 3101, "Muster"},            // no terminator
        {"0093110\r\n", 3110, ""},                    // empty content
        {"0093101ab", 3101, "ab"},                    // nine bytes without CR LF: content of two
        {"0503101abc\r\n", 3101, "abc"},              // declared length 50, real 12: not compared
        {"+123101ab\r\n", 3101, "ab"},                // plus sign before the length digits
        {"013+310ab\r\n", 310, "ab"},                 // ... and before the identifier digits
        {"9990001x\r\n", 1, "x"},
        {"0153101Mus\nter\r\n", 3101, "Mus\nter"},    // a lone LF is content
        {"0153101Muster\n", 3101, "Muster\n"},        // LF alone does not terminate
        {"0153101Muster\r", 3101, "Muster\r"},        // neither does CR alone
        {"0153101M\x81ller\r\n", 3101, "M\x81ller"},  // raw bytes, not decoded here
    };
    for (const auto& c : cases) {
        const auto line = parse_line(c.line);
        ASSERT_TRUE(line.has_value()) << c.line << ": " << line.error().display();
        EXPECT_EQ(line->id, c.id) << c.line;
        EXPECT_EQ(line->content, c.content) << c.line;
    }
}

TEST(ParseLine, RefusesWithTheReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Zeile zu kurz (< 9 Bytes)"},
        {"01380\r\n", "Zeile zu kurz (< 9 Bytes)"},
        {"01380006", "Zeile zu kurz (< 9 Bytes)"},
        {"0XX3101abc\r\n", "Länge nicht parsierbar: 0XX"},
        {" 133101abc\r\n", "Länge nicht parsierbar:  13"},
        {"-133101abc\r\n", "Länge nicht parsierbar: -13"},
        {"++13101abc\r\n", "Länge nicht parsierbar: ++1"},
        {"+ 13101abc\r\n", "Länge nicht parsierbar: + 1"},
        {"01\xC3\xA4"
         "101abc\r\n",
         "Längenfeld kein UTF-8"},  // a character cut by the field's end
        {"\xFF"
         "133101abc\r\n",
         "Längenfeld kein UTF-8"},
        {"\xEF\xBB\xBF"
         "0153101Muster\r\n",
         "Länge nicht parsierbar: \uFEFF"},  // a byte-order mark
        {"013310Xab\r\n", "Feld-ID nicht parsierbar: 310X"},
        {"013+ 10ab\r\n", "Feld-ID nicht parsierbar: + 10"},
        {"013\xFF"
         "101ab\r\n",
         "Feld-ID kein UTF-8"},
    };
    for (const auto& [bytes, reason] : cases) {
        const auto line = parse_line(bytes);
        ASSERT_FALSE(line.has_value()) << bytes;
        EXPECT_EQ(line.error(), GdtError::invalid_line(reason)) << bytes;
        EXPECT_EQ(line.error().display(), "Ungültige GDT-Zeile: " + reason);
    }
}

TEST(WriteLine, LengthAndIdentifierDigits) {
    EXPECT_EQ(write_line(3101, "Muster"), "0153101Muster\r\n");
    EXPECT_EQ(write_line(3101, "Muster")->size(), 15u);
    EXPECT_EQ(write_line(3110, ""), "0093110\r\n");
    EXPECT_EQ(write_line(12, "ab"), "0110012ab\r\n");
    EXPECT_EQ(write_line(3101, "M\x81ller"), "0153101M\x81ller\r\n");  // bytes go out unchanged

    const auto longest = write_line(8402, std::string(990, 'x'));
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->size(), 999u);
    EXPECT_EQ(longest->substr(0, 7), "9998402");
}

TEST(WriteLine, RefusesOverlongContentWithItsLength) {
    for (const std::size_t n : {991u, 1200u}) {
        const auto line = write_line(3101, std::string(n, 'x'));
        ASSERT_FALSE(line.has_value());
        EXPECT_EQ(line.error(), GdtError::field_too_long(n));
        EXPECT_EQ(line.error().length(), n);
    }
    EXPECT_EQ(write_line(3101, std::string(1200, 'x')).error().display(),
              "Feldwert zu lang: max. 990 Bytes, gefunden 1200 Bytes");
}

TEST(GdtError, ComparesWithItsKindByName) {
    // Every kind carries a detail or a length, so a bare kind is no error of its own.
    static_assert(!std::is_convertible_v<GdtError::Kind, GdtError>);
    EXPECT_EQ(write_line(3101, std::string(991, 'x')).error(), GdtError::FieldTooLong);
    EXPECT_EQ(write_line(10000, "x").error(), GdtError::InvalidLine);
    EXPECT_EQ(parse_record("", GdtCharset::Cp437).error(), GdtError::MissingField);
    EXPECT_EQ(parse_record("", GdtCharset::Cp437).error(), GdtError::Kind::MissingField);
    EXPECT_FALSE(write_line(10000, "x").error() == GdtError::FieldTooLong);
}

TEST(WriteLine, FiveDigitIdentifierIsRefusedRatherThanShiftingTheLine) {
    const auto line = write_line(10000, "x");
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error(), GdtError::invalid_line("Feld-ID nicht vierstellig: 10000"));
    EXPECT_TRUE(write_line(9999, "x").has_value());
}

TEST(WriteLine, ReadsBackAsWritten) {
    for (const std::string& content : {""s, "Muster"s, "a\rb\nc"s, "x\r"s, "\x8E\x94\x81"s, std::string(990, 'z')}) {
        for (const std::uint16_t id : {std::uint16_t{0}, std::uint16_t{3101}, std::uint16_t{9999}}) {
            const auto line = write_line(id, content);
            ASSERT_TRUE(line.has_value());
            EXPECT_EQ(parse_line(*line), (GdtLine{id, content}));
        }
    }
}

// --- whole records ----------------------------------------------------------------------------

const std::string kHead = "01380006310\r\n";
const std::string kName = "0153101Muster\r\n";

using Fields = std::vector<std::pair<std::uint16_t, std::string>>;

Fields fields(std::initializer_list<std::pair<std::uint16_t, std::string_view>> list) {
    Fields out;
    for (const auto& [id, value] : list) out.emplace_back(id, std::string(value));
    return out;
}

// Every field of a record with its value read through the record.
Fields owned(const GdtRecord& record) {
    Fields out;
    for (const GdtField& f : record.fields()) out.emplace_back(f.id, std::string(record.value(f)));
    return out;
}

GdtRecord built(std::uint16_t type, const Fields& list) {
    GdtRecord record(type);
    for (const auto& [id, value] : list) record.add(id, value);
    return record;
}

struct RecordCase {
    std::string name;
    std::string bytes;
    Fields fields;  // the record type is 6310 in every case
};

TEST(ParseRecord, LineSplittingAndSkipping) {
    const auto both = fields({{8000, "6310"}, {3101, "Muster"}});
    const std::vector<RecordCase> cases = {
        {"two lines", kHead + kName, both},
        {"last line without CR LF", kHead + "0153101Muster", both},
        {"trailing fragment of 8 bytes", kHead + kName + "0113101a", both},
        {"trailing fragment of 1 byte", kHead + kName + "0", both},
        {"trailing lone CR", kHead + kName + "\r", both},
        {"trailing line of exactly 9 bytes", kHead + kName + "0093102ab",
         fields({{8000, "6310"}, {3101, "Muster"}, {3102, "ab"}})},
        {"empty lines", "\r\n" + kHead + "\r\n\r\n" + kName + "\r\n", both},
        {"lines with under 7 bytes before CR LF", "013\r\n" + kHead + "012345\r\n" + kName, both},
        {"line of exactly 7 bytes before CR LF", kHead + "0093456\r\n" + kName,
         fields({{8000, "6310"}, {3456, ""}, {3101, "Muster"}})},
        {"length digits not a number", kHead + "0XX3101abc\r\n" + kName, both},
        {"identifier not a number", kHead + "013310Xab\r\n" + kName, both},
        {"declared length wrong", kHead + "0503101abc\r\n", fields({{8000, "6310"}, {3101, "abc"}})},
        {"plus sign before the length", kHead + "+123101ab\r\n", fields({{8000, "6310"}, {3101, "ab"}})},
        {"lone LF in a content", kHead + "0163101Mus\nter\r\n", fields({{8000, "6310"}, {3101, "Mus\nter"}})},
        {"lone CR in a content", kHead + "0163101Mus\rter\r\n", fields({{8000, "6310"}, {3101, "Mus\rter"}})},
        {"CR before the CR LF", kHead + "0163101Muster\r\r\n", fields({{8000, "6310"}, {3101, "Muster\r"}})},
        {"lines joined by LF only are one line", kHead + "0153101Muster\n0153102Erika\r\n",
         fields({{8000, "6310"}, {3101, "Muster\n0153102Erika"}})},
        {"8000 not first", kName + kHead, fields({{3101, "Muster"}, {8000, "6310"}})},
        {"byte-order mark drops the first line", "\xEF\xBB\xBF" + kName + kHead, fields({{8000, "6310"}})},
        {"repeated identifiers kept in order", kHead + kName + "0143101Meier\r\n" + kName,
         fields({{8000, "6310"}, {3101, "Muster"}, {3101, "Meier"}, {3101, "Muster"}})},
    };
    for (const auto& c : cases) {
        const auto record = parse_record(c.bytes, GdtCharset::Cp437);
        ASSERT_TRUE(record.has_value()) << c.name << ": " << record.error().display();
        EXPECT_EQ(record->record_type, 6310) << c.name;
        EXPECT_EQ(owned(*record), c.fields) << c.name;
    }
}

TEST(ParseRecord, RecordTypeMustRead) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"empty file", ""},
        {"only empty lines", "\r\n\r\n"},
        {"no 8000 field", kName},
        {"trailing space",
         "0148000"
         "6310 \r\n" +
             kName},
        {"leading space", "0148000 6310\r\n" + kName},
        {"empty value", "0098000\r\n" + kName},
        {"nothing but empty values", "0098000\r\n0093101\r\n"},
        {"beyond 16 bits",
         "01480007"
         "0000\r\n" +
             kName},
        {"minus sign", "0148000-6310\r\n"},
        {"first 8000 unreadable, a later one fine",
         "0148000"
         "6310 \r\n" +
             kHead},
        {"8000 line lost to a byte-order mark", "\xEF\xBB\xBF" + kHead + kName},
    };
    for (const auto& [name, bytes] : refused) {
        const auto record = parse_record(bytes, GdtCharset::Cp437);
        ASSERT_FALSE(record.has_value()) << name;
        EXPECT_EQ(record.error(), GdtError::missing_field("8000 (Satzart)")) << name;
        EXPECT_EQ(record.error().display(), "Pflichtfeld fehlt: 8000 (Satzart)") << name;
    }

    const std::vector<std::pair<std::string, std::uint16_t>> accepted = {
        {"0148000+6310\r\n", 6310},  {"01480006301\r\n", 6301},         {"015800006310\r\n", 6310},
        {"014800065535\r\n", 65535}, {kHead + "01380006302\r\n", 6310},  // a later 8000 does not count
    };
    for (const auto& [bytes, type] : accepted) {
        const auto record = parse_record(bytes, GdtCharset::Cp437);
        ASSERT_TRUE(record.has_value()) << bytes;
        EXPECT_EQ(record->record_type, type) << bytes;
    }
}

// A device that stopped in the middle of writing leaves a last line shorter than it says it is;
// wrong length digits on whole lines, or a last line lacking only its CR LF, are not that.
TEST(EndsTorn, OnlyALastLineShorterThanItsOwnLengthOrCutInItsDigits) {
    const std::string glucose = "0128410GLU\r\n";  // declared 12, 12 bytes
    const std::vector<std::tuple<const char*, std::string, bool>> cases = {
        {"whole file", kHead + glucose, false},
        {"no bytes", "", false},
        {"last line without CR LF", kHead + "0128410GLU", false},
        {"last line without LF", kHead + "0128410GLU\r", false},
        {"length digits too large, lines whole", kHead + "0508410GLU\r\n", false},
        {"length digits too small, lines whole", kHead + "0058410GLU\r\n", false},
        {"length digits not a number, last line without CR LF", kHead + "0XX8410GLUCOSE", false},
        {"end-of-file mark after the last line", kHead + glucose + "\x1a", false},
        {"cut inside the content", kHead + "0208410GLUC", true},
        {"cut inside the identifier", kHead + glucose + "01284", true},
        {"cut after the length digits", kHead + glucose + "012", true},
        {"cut inside the length digits", kHead + glucose + "01", true},
        {"a whole file cut in its first line", "0148000631", true},
    };
    for (const auto& [what, bytes, torn] : cases) EXPECT_EQ(gdt::parser::ends_torn(bytes), torn) << what;
}

TEST(ParseRecord, DecodesEveryContentWithTheCharset) {
    const std::string bytes = kHead + "0153101M\x81ller\r\n";
    EXPECT_EQ(parse_record(bytes, GdtCharset::Cp437)->first_value(3101), "Müller");
    EXPECT_EQ(parse_record(bytes, GdtCharset::Utf8)->first_value(3101), "M\uFFFDller");
    EXPECT_EQ(parse_record(bytes, GdtCharset::Windows1252)->first_value(3101), "M\u0081ller");
    const std::string utf8 = kHead + "0163101M\xC3\xBCller\r\n";
    EXPECT_EQ(parse_record(utf8, GdtCharset::Utf8)->first_value(3101), "Müller");
    EXPECT_EQ(parse_record(utf8, GdtCharset::Iso8859_1)->first_value(3101), "MÃ¼ller");
}

TEST(GdtRecordLookups, FirstAndAllValuesInFileOrder) {
    const auto record =
        parse_record(kHead + "0118410GLU\r\n0153101Muster\r\n0108410HB\r\n0098410\r\n", GdtCharset::Cp437);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->first_value(8410), "GLU");
    EXPECT_EQ(record->all_values(8410), (std::vector<std::string_view>{"GLU", "HB", ""}));
    EXPECT_EQ(record->first_value(gdt::parser::field::kRecordType), "6310");
    EXPECT_EQ(record->first_value(8411), std::nullopt);
    EXPECT_TRUE(record->all_values(8411).empty());
}

// A record owns its text: it outlives the input, and copies are independent of each other.
TEST(GdtRecordValue, OwnsItsTextAndCopiesAreIndependent) {
    std::optional<GdtRecord> original;
    {
        std::string bytes = kHead + "0153101M\x81ller\r\n" + "0093102\r\n" + "0118410GLU\r\n";
        original = *parse_record(bytes, GdtCharset::Cp437);
        bytes.assign(bytes.size(), 'x');
    }
    const auto expected = fields({{8000, "6310"}, {3101, "Müller"}, {3102, ""}, {8410, "GLU"}});
    EXPECT_EQ(owned(*original), expected);
    EXPECT_EQ(*original, built(6310, expected));  // parsed or built, the same fields are equal

    GdtRecord copy = *original;
    original.reset();
    EXPECT_EQ(owned(copy), expected);
    GdtRecord other = copy;
    other.add(3000, "4711");
    EXPECT_EQ(copy.first_value(3000), std::nullopt);
    EXPECT_EQ(other.first_value(3000), "4711");
    EXPECT_EQ(other.first_value(3101), "Müller");
    EXPECT_NE(copy, other);
    other = copy;
    EXPECT_EQ(copy, other);
    other.record_type = 6302;
    EXPECT_NE(copy, other);  // the type counts too
    EXPECT_NE(built(6310, fields({{3101, "a"}})), built(6310, fields({{3102, "a"}})));  // and the identifiers
    EXPECT_NE(built(6310, fields({{3101, "a"}})), built(6310, fields({{3101, "b"}})));  // and the values
}

// A field is a place in its record's text, not a pointer: it reads the same after the record moved,
// and the source buffer, the record moved from and the copies have nothing to do with it.
TEST(GdtRecordValue, FieldsReadTheSameAfterTheRecordMoved) {
    auto source = std::make_unique<std::string>(kHead + "0123101Ab\r\n" + *write_line(6228, std::string(300, 'z')));
    GdtRecord parsed = *parse_record(*source, GdtCharset::Cp437);
    source.reset();
    const GdtField name = parsed.fields()[1];
    const GdtField finding = parsed.fields()[2];

    std::vector<GdtRecord> many;
    for (int i = 0; i < 50; ++i) many.push_back(parsed);  // the list moves its records as it grows
    GdtRecord moved = std::move(parsed);
    EXPECT_EQ(moved.value(name), "Ab");
    EXPECT_EQ(moved.value(finding), std::string(300, 'z'));
    for (const GdtRecord& r : many) EXPECT_EQ(r.value(name), "Ab");
    EXPECT_TRUE(parsed.fields().empty());  // NOLINT(bugprone-use-after-move): moved from is empty
    EXPECT_EQ(parsed.first_value(3101), std::nullopt);
    parsed.add(3101, "neu");
    EXPECT_EQ(parsed.first_value(3101), "neu");
}

TEST(GdtRecordValueDeathTest, AFieldOfAnotherRecordIsRefused) {
    const GdtRecord small = built(6310, fields({{3101, "a"}}));
    const GdtRecord large = built(6310, fields({{3101, std::string(100, 'b')}}));
    EXPECT_DEATH((void)small.value(large.fields()[0]), "Feld gehört nicht zu diesem Datensatz");
}

// Built by hand, field by field, the record answers lookups like a parsed one; long values and
// values that decode longer than their bytes are kept whole.
TEST(GdtRecordValue, BuiltByHandAndLongValues) {
    GdtRecord by_hand;
    EXPECT_EQ(by_hand.record_type, 0);
    EXPECT_TRUE(by_hand.fields().empty());
    by_hand.record_type = 6302;
    by_hand.add(3000, "123");
    by_hand.add(3101, std::string(500, 'm'));
    by_hand.add(3000, "456");
    EXPECT_EQ(by_hand.first_value(3000), "123");
    EXPECT_EQ(by_hand.all_values(3000), (std::vector<std::string_view>{"123", "456"}));
    EXPECT_EQ(by_hand.first_value(3101), std::string(500, 'm'));

    // Box-drawing bytes of code page 437 decode to three bytes each: the text outgrows the file.
    std::string bytes = kHead;
    for (int i = 0; i < 300; ++i) bytes += *write_line(6228, std::string(200, '\xB0'));
    bytes += *write_line(6228, std::string(990, '\xB0'));
    const auto record = parse_record(bytes, GdtCharset::Cp437);
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(record->fields().size(), 302u);
    std::string shade;
    for (int i = 0; i < 200; ++i) shade += "\u2591";
    for (std::size_t i = 1; i < 301; ++i) EXPECT_EQ(record->value(record->fields()[i]), shade) << i;
    std::string long_shade;
    for (int i = 0; i < 990; ++i) long_shade += "\u2591";
    EXPECT_EQ(record->value(record->fields()[301]), long_shade);
}

// A field keeps the length of a value in 16 bits; a value of 65535 bytes or more (a line that no
// writer made, or one that decodes long) reaches up to the next value, and reads whole wherever
// it stands, parsed or added, copied or not.
TEST(GdtRecordValue, ValuesOf65535BytesAndMore) {
    std::string shade;
    for (int i = 0; i < 30000; ++i) shade += "\u2591";  // 90,000 bytes from 30,000 of code page 437
    const std::vector<std::pair<std::string, std::string>> cases = {
  // content, its value
        {std::string(65534, 'a'), std::string(65534, 'a')},
        {std::string(65535, 'b'), std::string(65535, 'b')},
        {std::string(65536, 'c'), std::string(65536, 'c')},
        {std::string(200000, 'd'), std::string(200000, 'd')},
        {std::string(30000, '\xB0'), shade},
    };
    for (const auto& [content, value] : cases) {
        const std::string line = "0006228" + content;  // the length digits are not read
        for (const bool last : {false, true}) {
            const std::string bytes = kHead + line + "\r\n" + (last ? "" : "0093101\r\n" + kName);
            const auto record =
                parse_record(bytes.substr(0, last ? bytes.size() - 2 : bytes.size()), GdtCharset::Cp437);
            ASSERT_TRUE(record.has_value()) << content.size();
            Fields expected = fields({{8000, "6310"}, {6228, value}});
            if (!last) {
                expected.emplace_back(3101, "");
                expected.emplace_back(3101, "Muster");
            }
            EXPECT_EQ(owned(*record), expected) << content.size() << (last ? " last" : "");
            EXPECT_EQ(owned(GdtRecord(*record)), expected) << content.size();

            GdtRecord by_hand = built(6310, expected);
            by_hand.add(3000, "");
            EXPECT_EQ(by_hand.value(by_hand.fields()[1]), value) << content.size();
        }
    }
}

// The reader sizes a record's text from the file before it reads; files that defeat the estimate
// (values that decode longer, lines that count but hold nothing) still read whole.
TEST(GdtRecordValue, ManyFieldsAndEmptyValues) {
    struct Case {
        std::string name;
        GdtCharset charset;
        std::string bytes;
        Fields expected;
    };
    std::vector<Case> cases;
    {
        Case c{"100,000 short ASCII fields", GdtCharset::Cp437, kHead, fields({{8000, "6310"}})};
        for (int i = 0; i < 100000; ++i) {
            const std::string value = std::to_string(i);
            c.bytes += *write_line(static_cast<std::uint16_t>(i % 10000), value);
            c.expected.emplace_back(static_cast<std::uint16_t>(i % 10000), value);
        }
        cases.push_back(std::move(c));
    }
    {
        Case c{"empty values up to the end", GdtCharset::Utf8, kHead, fields({{8000, "6310"}})};
        for (int i = 0; i < 1000; ++i) {
            c.bytes += "0093101\r\n";
            c.expected.emplace_back(3101, "");
        }
        c.bytes += "0093102\r\n";
        c.expected.emplace_back(3102, "");
        cases.push_back(std::move(c));
    }
    {
        // Each empty line counts as a line end but holds no field, so the estimate falls short.
        Case c{"empty lines between long values", GdtCharset::Iso8859_1, kHead, fields({{8000, "6310"}})};
        for (int i = 0; i < 200; ++i) {
            c.bytes += std::string(2000, '\r') + "\n" + std::string(40, '\n') + "\r\n\r\n" +
                       *write_line(6228, std::string(900, 'a' + i % 26));
            c.expected.emplace_back(6228, std::string(900, 'a' + i % 26));
        }
        cases.push_back(std::move(c));
    }
    {
        // A byte-order mark turns a content into UTF-16: low bytes that decode to three bytes each.
        Case c{"UTF-16 contents", GdtCharset::Windows1252, kHead, fields({{8000, "6310"}})};
        std::string utf16 = "\xFF\xFE";
        std::string text;
        for (int i = 0; i < 400; ++i) {
            utf16 += "\x01\x08";  // U+0801
            text += "\u0801";
        }
        for (int i = 0; i < 100; ++i) {
            c.bytes += *write_line(6228, utf16) + "0093102\r\n";
            c.expected.emplace_back(6228, text);
            c.expected.emplace_back(3102, "");
        }
        cases.push_back(std::move(c));
    }
    for (const Case& c : cases) {
        const auto record = parse_record(c.bytes, c.charset);
        ASSERT_TRUE(record.has_value()) << c.name;
        EXPECT_EQ(owned(*record), c.expected) << c.name;
    }
}

// The whole module comes with parser.hpp: a result file read and grouped, a request written and read.
TEST(ParserModule, ResultFileToTestResultsAndRequestRoundTrip) {
    const std::string bytes = kHead +
                              "0128410GLU\r\n0168411Glucose\r\n0118420"
                              "95\r\n0148421mg/dl\r\n" +
                              "0158460"
                              "70-110\r\n0118410HB\r\n0138420"
                              "14,1\r\n";
    const auto record = parse_record(bytes, GdtCharset::Cp437);
    ASSERT_TRUE(record.has_value());
    const auto results = gdt::parser::test_results(record->fields());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(record->value(results[0].test_ident), "GLU");
    EXPECT_EQ(record->value(*results[0].name), "Glucose");
    EXPECT_EQ(record->value(*results[0].value), "95");
    EXPECT_EQ(record->value(*results[0].unit), "mg/dl");
    EXPECT_EQ(record->value(*results[0].normal_range), "70-110");
    EXPECT_EQ(record->value(results[1].test_ident), "HB");
    EXPECT_EQ(results[1].name, std::nullopt);
    EXPECT_EQ(record->value(*results[1].value), "14,1");
    EXPECT_EQ(results[1].unit, std::nullopt);
    EXPECT_EQ(results[1].normal_range, std::nullopt);

    gdt::parser::GdtRequest request;
    request.surname = "Müller";
    const auto written = gdt::parser::write_request(request);
    ASSERT_TRUE(written.has_value());
    const auto read_back = parse_record(*written, GdtCharset::Cp437);
    ASSERT_TRUE(read_back.has_value());
    EXPECT_EQ(read_back->record_type, 6302);
    EXPECT_EQ(read_back->first_value(3101), "Müller");
}

// --- against a plain reading of the rules ------------------------------------------------------

// The record reader as the rules say it, one step at a time: find the first CR LF of the remaining
// input, take the line, skip what is too short, and decode each content on its own.
std::optional<std::vector<std::pair<std::uint16_t, std::string>>> reference_fields(std::string_view in, GdtCharset cs) {
    std::vector<std::pair<std::uint16_t, std::string>> out;
    while (in.size() >= 2) {
        std::string_view line;
        const auto crlf = in.find("\r\n");
        if (crlf != std::string_view::npos) {
            line = in.substr(0, crlf + 2);
            in.remove_prefix(crlf + 2);
            if (crlf < 7) continue;
        } else {
            if (in.size() < 9) break;
            line = in;
            in = {};
        }
        const auto parsed = parse_line(line);
        if (parsed) out.emplace_back(parsed->id, gdt::encoding::decode(cs, parsed->content));
    }
    return out;
}

// Random inputs made of the bytes that matter to the reader (digits, "+", CR, LF, a space) and of
// bytes that matter to the decoders (byte-order marks, UTF-8 lead and continuation bytes, 0x80 and
// up), with lengths across the reader's 16-, 32- and 64-byte steps and up to the input's end.
TEST(ParseRecordModel, AgreesWithAPlainReadingOfTheRules) {
    std::mt19937 rng(4711);
    const std::string alphabet = "0123456789+ \r\n\r\nab\xC3\xA4\xEF\xBB\xBF\xFF\xFE\x81\xE1\x9A\xF0\x9F";
    for (int round = 0; round < 3000; ++round) {
        std::string in;
        const int pieces = static_cast<int>(rng() % 12);
        for (int k = 0; k < pieces; ++k) {
            switch (rng() % 4) {
                case 0: {  // a well-formed line with a random content
                    std::string content;
                    const std::size_t n = rng() % 90;
                    for (std::size_t i = 0; i < n; ++i) content += alphabet[rng() % alphabet.size()];
                    if (content.find("\r\n") == std::string::npos) in += *write_line(rng() % 10000, content);
                    break;
                }
                case 1: in += "01380006310\r\n"; break;
                default: {  // loose bytes
                    const std::size_t n = rng() % 40;
                    for (std::size_t i = 0; i < n; ++i) in += alphabet[rng() % alphabet.size()];
                }
            }
        }
        for (const GdtCharset cs : gdt::encoding::kAllCharsets) {
            const auto expected = reference_fields(in, cs);
            const auto record = parse_record(in, cs);
            if (record) {
                EXPECT_EQ(owned(*record), *expected) << "round " << round;
            } else {
                // Refused only when the first 8000 does not read.
                bool readable = false;
                for (const auto& [id, value] : *expected) {
                    if (id != 8000) continue;
                    readable = gdt::parser::parse_unsigned(value, 65535).has_value();
                    break;
                }
                EXPECT_FALSE(readable) << "round " << round;
            }
        }
    }
}

// Every content decodes in the record exactly as `decode` decodes it alone, wherever in the file
// its line stands (the last line runs up to the end of the input, where reads must stop).
TEST(ParseRecordModel, ContentsDecodeAsOnTheirOwn) {
    // A literal split right after a hex escape keeps the next letter out of the escape ("\xBF" "Abc",
    // not "\xBFAbc"): each pair is one string, not a missing comma.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    const std::vector<std::string> contents = {
        "",
        "A",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",
        "\xEF\xBB\xBF"
        "Abc",
        "A\xEF\xBB\xBF"
        "bc",
        "\xFF\xFE"
        "A",
        "M\x81ller",
        std::string(31, 'x') + "\xE4",
        std::string(32, 'x') + "\xE4",
        std::string(47, 'y') + "\xC3\xA4" + std::string(20, 'z'),
        "\xC3\xA4\xC3",
        std::string(200, '\xB0'),
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    for (const GdtCharset cs : gdt::encoding::kAllCharsets) {
        for (const std::string& content : contents) {
            for (const bool last : {false, true}) {
                std::string in = kHead + *write_line(6228, content);
                if (!last) in += kName;
                const auto record = parse_record(in, cs);
                ASSERT_TRUE(record.has_value());
                ASSERT_GE(record->fields().size(), 2u);
                EXPECT_EQ(record->value(record->fields()[1]), gdt::encoding::decode(cs, content))
                    << gdt::encoding::charset_name(cs) << " content of " << content.size() << " bytes";
            }
        }
    }
}

// --- a corpus of every line form against a line-by-line reading ------------------------------

using gdt::parser::detail::BlockPath;
using gdt::parser::detail::parse_record_with;

// All three block layers with their decoders; where the machine lacks the wide one,
// parse_record_with falls back, and the portable one is then simply read twice.
constexpr std::array<BlockPath, 3> kBlockPaths = {BlockPath::Portable, BlockPath::Wide, BlockPath::Scalar};

std::string path_name(BlockPath path) {
    if (path == BlockPath::Portable) return " (portable block layer)";
    if (path == BlockPath::Scalar) return " (scalar block layer)";
    return gdt::parser::detail::wide_blocks_available() ? " (wide block layer)" : " (portable, no wide layer here)";
}

// Bytes that end right where an inaccessible page begins, so that a read beyond them stops the test
// with a fault in any build, not only under the address sanitizer.
class GuardedBytes {
public:
    explicit GuardedBytes(std::string_view bytes) {
        const std::size_t page = page_size();
        data_pages_ = (bytes.size() + page - 1) / page + 1;
        size_ = (data_pages_ + 1) * page;
        base_ = static_cast<char*>(reserve(size_));
        if (!guard(base_ + data_pages_ * page, page)) throw std::runtime_error("guard page");
        char* const start = base_ + data_pages_ * page - bytes.size();
        std::memcpy(start, bytes.data(), bytes.size());
        view_ = std::string_view(start, bytes.size());
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    ~GuardedBytes() { release(base_, size_); }
    std::string_view view() const { return view_; }

private:
#ifdef _WIN32
    static std::size_t page_size() {
        SYSTEM_INFO info{};
        ::GetSystemInfo(&info);
        return info.dwPageSize;
    }
    static void* reserve(std::size_t size) {
        void* map = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (map == nullptr) throw std::runtime_error("VirtualAlloc");
        return map;
    }
    static bool guard(char* at, std::size_t size) {
        DWORD old = 0;
        return ::VirtualProtect(at, size, PAGE_NOACCESS, &old) != 0;
    }
    static void release(char* base, std::size_t) { ::VirtualFree(base, 0, MEM_RELEASE); }
#else
    static std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
    static void* reserve(std::size_t size) {
        void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) throw std::runtime_error("mmap");
        return map;
    }
    static bool guard(char* at, std::size_t size) { return ::mprotect(at, size, PROT_NONE) == 0; }
    static void release(char* base, std::size_t size) { ::munmap(base, size); }
#endif

    char* base_ = nullptr;
    std::size_t size_ = 0;
    std::size_t data_pages_ = 0;
    std::string_view view_;
};

// A GDT number field as the rules read it, written out here on its own: an optional "+", then one
// or more ASCII digits and nothing else, within `max`.
std::optional<std::uint64_t> plain_number(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

struct Outcome {
    std::uint16_t type = 0;
    Fields fields;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The record as the rules read it, one line at a time and by nothing of the reader's own: the
// first CR LF of the rest ends a line; a line of fewer than 7 bytes before it is skipped; a last
// line without CR LF counts from 9 bytes on; the length digits must read as a number and the
// identifier digits as one of 16 bits, else the line is dropped; each content is decoded alone;
// the first 8000 gives the type or the record is refused.
std::expected<Outcome, std::string> line_by_line(std::string_view in, GdtCharset cs) {
    Outcome o;
    while (!in.empty()) {
        std::string_view line;
        const auto crlf = in.find("\r\n");
        if (crlf != std::string_view::npos) {
            line = in.substr(0, crlf);
            in.remove_prefix(crlf + 2);
            if (line.size() < 7) continue;
        } else {
            line = in;
            in = {};
            if (line.size() < 9) break;
        }
        if (!plain_number(line.substr(0, 3), UINT64_MAX)) continue;
        const auto id = plain_number(line.substr(3, 4), 65535);
        if (!id) continue;
        o.fields.emplace_back(static_cast<std::uint16_t>(*id), gdt::encoding::decode(cs, line.substr(7)));
    }
    for (const auto& [id, value] : o.fields) {
        if (id != 8000) continue;
        const auto type = plain_number(value, 65535);
        if (!type) break;
        o.type = static_cast<std::uint16_t>(*type);
        return o;
    }
    return std::unexpected(GdtError::missing_field("8000 (Satzart)").display());
}

// One piece of a generated record: a line of one of the forms a result file can hold, well made
// or broken in one way.
std::string corpus_piece(std::mt19937& rng) {
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Content bytes: mostly ASCII, with what the decoders and the line split care about.
    static const std::vector<std::string> bits = {
        "a",        "Z",        "0",    " ",    ",",    "\xC3\xA4", "\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "\x81",     "\x8E",     "\x94", "\xE1", "\xFF", "\xC3",     "\xBC",     "\xED\xA0\x80", "\xEF\xBB\xBF",
        "\xFF\xFE", "\xFE\xFF", "\r",   "\n",   "\t",   "\x01",     "\x7F",     "\x1A",
    };
    const auto content = [&](std::size_t max) {
        std::string c;
        const std::size_t n = pick(max + 1);
        while (c.size() < n)
            c += pick(3) == 0 ? bits[pick(bits.size())] : std::string(1, static_cast<char>('a' + pick(26)));
        if (pick(6) == 0) c = bits[17 + pick(3)] + c;  // a byte-order mark at the start
        return c;
    };
    // Contents across the word and step sizes a reader may use, now and then up to the longest.
    const std::size_t max = pick(8) == 0 ? 990 : pick(2) == 0 ? 40 : 12;
    const auto line = [&](std::uint16_t id, const std::string& c) {
        std::string l = fmt::format("{:03}{:04}", (c.size() + 9) % 1000, id) + c + "\r\n";
        return l;
    };
    static const std::vector<std::uint16_t> ids = {8000, 3000, 3101, 3102, 8410, 8411, 8420, 8421, 8460, 6228, 0, 9999};
    const std::uint16_t id = ids[pick(ids.size())];
    switch (pick(16)) {
        case 0: return "01380006310\r\n";
        case 1: {  // an 8000 whose value does not read, or reads as another type
            static const std::vector<std::string> types = {"6310 ", "+6310", "65536", "", "63a0", "6302", "0"};
            return line(8000, types[pick(types.size())]);
        }
        case 2: {  // length digits that do not say the truth
            std::string l = line(id, content(max));
            const std::string digits = fmt::format("{:03}", pick(1000));
            return l.replace(0, 3, digits);
        }
        case 3: {  // a head that is not seven digits
            // Literals split after a hex escape so that the next digit is not read into it: one string
            // each, not a missing comma. NOLINTBEGIN(bugprone-suspicious-missing-comma)
            static const std::vector<std::string> heads = {"0XX3101",
                                                           "+123101",
                                                           "12+3101",
                                                           "-123101",
                                                           " 123101",
                                                           "013+999",
                                                           "0130x10",
                                                           "\xEF\xBB\xBF"
                                                           "1331",
                                                           "01\xC3\xA4"
                                                           "310",
                                                           "0123 10",
                                                           "013310",
                                                           "0138000"};
            // NOLINTEND(bugprone-suspicious-missing-comma)
            return heads[pick(heads.size())] + content(max) + "\r\n";
        }
        case 4: return "\r\n";
        case 5: return std::string(pick(7), 'x') + "\r\n";                  // too short before its CR LF
        case 6: return line(id, content(max)).substr(0, 7 + pick(3));       // cut off in the middle
        case 7: {  // ended by a lone LF or a lone CR only, so that it runs into the next line
            std::string l = line(id, content(max));
            l.resize(l.size() - 2);
            return l + (pick(2) == 0 ? "\n" : "\r");
        }
        case 8: return std::string(1, static_cast<char>(pick(256)));        // one loose byte
        default: return line(id, content(max));
    }
}

// Every line form in every character set, in records of a few lines and in long ones: the reader
// gives exactly the fields and errors of the line-by-line reading. Each input lies in a buffer of
// its own exact size, so that a read beyond it shows under the address sanitizer.
TEST(ParseRecordModel, CorpusOfEveryLineFormAgreesWithTheLineByLineReading) {
    std::mt19937 rng(20261219);
    for (int round = 0; round < 600; ++round) {
        std::string in;
        const int pieces = round % 50 == 49 ? 3000 : static_cast<int>(rng() % 40);
        for (int k = 0; k < pieces; ++k) in += corpus_piece(rng);
        const auto exact = std::make_unique<char[]>(std::max<std::size_t>(in.size(), 1));
        std::memcpy(exact.get(), in.data(), in.size());
        const std::string_view bytes(exact.get(), in.size());
        for (const GdtCharset cs : gdt::encoding::kAllCharsets) {
            const auto expected = line_by_line(bytes, cs);
            for (const BlockPath path : kBlockPaths) {
                const auto got = parse_record_with(bytes, cs, path);
                if (expected) {
                    ASSERT_TRUE(got.has_value()) << "round " << round << ": " << got.error().display();
                    EXPECT_EQ(got->record_type, expected->type) << "round " << round;
                    EXPECT_EQ(owned(*got), expected->fields)
                        << "round " << round << " in " << gdt::encoding::charset_name(cs) << path_name(path);
                } else {
                    ASSERT_FALSE(got.has_value()) << "round " << round;
                    EXPECT_EQ(got.error().display(), expected.error()) << "round " << round;
                }
            }
        }
    }
}

// The two block layers against each other and against the line-by-line reading, over inputs that
// each put one tricky form at every place a block layer treats apart: the start, each offset in a
// 64-byte block, across the end of a stretch of blocks, and in the short rest that is searched
// byte by byte. Each input ends where an inaccessible page begins.
TEST(ParseRecordModel, BothBlockLayersReadTrickyFormsAnywhereAlike) {
    const auto repeated = [](const std::string& line, int times) {
        std::string out;
        for (int k = 0; k < times; ++k) out += line;
        return out;
    };
    const std::string long_ascii(700, 'L');
    const std::string long_mixed = std::string(40, 'a') + "\xC3\xA4\x81" + std::string(300, 'b') + "\xE2\x82\xAC";
    // 0xB0 and 0x80 take three bytes in UTF-8 from cp437 and windows-1252: the text outgrows the
    // room its lines take as they stand, within one stretch.
    std::string many_lines_of_three_byte_forms;
    for (int k = 0; k < 40; ++k)
        many_lines_of_three_byte_forms += "0413101" + std::string(16, '\xB0') + std::string(16, '\x80') + "\r\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CR LF", "0163101Schmidt\r\n"},
        {"LF only", "0163101Schmidt\n0163102Anna\n"},
        {"CR only", "0163101Schmidt\r0163102Anna\r"},
        {"CR, then CR LF", "0163101Schmidt\r\r\n"},
        {"missing last line end", "0163101Schmidt"},
        {"length that lies", "9993101kurz\r\n0013102x\r\n+993103y\r\n"},
        {"head not digits", "0XX3101abc\r\n01331a1abc\r\n0133101\r\n"},
        {"empty and short lines", "\r\n\r\n123456\r\n1234567\r\n"},
        {"NUL bytes", "0163101a\0b\0c\r\n\0\0\0\0\0\0\0\r\n"s},
        {"cp437 and Latin-1 umlauts", "0133101M\x81ller\r\n0123101\x8E\x94\x99\xE1\r\n"},
        {"windows-1252 and Latin-9 signs", "0123101\x80\xA4\x8D\x9D\xBC\r\n"},
        {"byte-order marks at a content's start",
         "0153101\xEF\xBB\xBF"
         "Abc\r\n0133101\xFF\xFE"
         "A\0\r\n"},
        {"UTF-8 of two, three and four bytes", "0203101\xC3\xA4\xC2\xB5\xE2\x82\xAC\xF0\x9F\x98\x80\r\n"},
        {"broken UTF-8", "0133101\xC3\r\n0133101a\xC3\xC3\xBC\xED\xA0\x80\xBF\r\n"},
        {"a lead as the last content byte", "0413101" + std::string(31, 'a') + "\xC3\r\n"},
        {"contents about one vector long",
         *write_line(3101, std::string(31, 'a')) + *write_line(3102, std::string(32, 'b')) +
             *write_line(3103, std::string(33, 'c')) + *write_line(3104, std::string(63, 'd')) +
             *write_line(3105, std::string(64, 'e') + "\xFC")},
        {"very long lines", "7773101" + long_ascii + "\r\n0003102" + long_mixed + "\r\n"},
        {"short contents that decode to three times their bytes", many_lines_of_three_byte_forms},
        {"a three-byte form as the last byte of a 32-byte step",
         *write_line(3101, std::string(31, 'a') + "\xB0" + std::string(40, 'b')) +
             *write_line(3102, std::string(63, 'c') + "\xB0")},
        {"lines of exactly 16, 32 and 64 bytes beyond ASCII", "0163101\x81\r\n" +
                                                                  *write_line(3102, std::string(22, 'd') + "\x84") +
                                                                  *write_line(3103, "\x94" + std::string(54, 'e'))},
        {"a long content with every byte beyond ASCII", *write_line(6228, std::string(130, '\xE1'))},
        // Findings of a line or so, followed by enough short lines that the block layer reads
        // them: up to three bytes beyond ASCII are decoded where they stand, a fourth sends the
        // line the general way; three-byte forms make each value six bytes longer than its
        // content, line after line.
        {"contents of a line or so with one to four bytes beyond ASCII",
         *write_line(6228, "\x81" + repeated("0123456789", 5)) +
             *write_line(6228, std::string(40, 'x') + "\xC3\xA4" + std::string(10, 'y')) +
             *write_line(6228, std::string(32, 'a') + "\x81") +
             *write_line(6228, "\x84" + std::string(30, 'b') + "\xB0\x80" + std::string(29, 'c') + "\xE1") +
             *write_line(6228, std::string(31, 'd') + "\xB0\xB0\xB0" + std::string(4, 'e')) +
             *write_line(6228, "\xFE\x81" + std::string(40, 'f')) +
             *write_line(6228, std::string(20, 'g') + "\x81\x84\x94\xE1" + std::string(20, 'h')) +
             repeated("0133102Anna\r\n", 12)},
        {"lines of a line or so whose values outgrow their lines", [&] {
             std::string lines;
             for (int k = 0; k < 40; ++k)
                 lines += *write_line(6228, std::string(60, 'i') + "\xB0\x80\xB0");
             return lines + repeated("0133102Anna\r\n", 12);
         }()},
    };
    const std::string filler = "0133102Anna\r\n";  // 14 bytes: every offset comes round
    for (const auto& [name, form] : cases) {
        for (const std::size_t before : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{290}}) {
            for (std::size_t pad = 0; pad < 64; pad += before == 290 ? 7 : 1) {
                std::string in = kHead + std::string(pad, 'x') + "\r\n";
                for (std::size_t k = 0; k < before; ++k) in += filler;
                in += form;
                if (!form.ends_with('\r') && !form.ends_with('\n') && !form.ends_with("Schmidt")) in += kName;
                const GuardedBytes guarded(in);
                const std::string_view bytes = guarded.view();
                for (const GdtCharset cs : gdt::encoding::kAllCharsets) {
                    const auto expected = line_by_line(bytes, cs);
                    ASSERT_TRUE(expected.has_value()) << name;
                    for (const BlockPath path : kBlockPaths) {
                        const auto got = parse_record_with(bytes, cs, path);
                        ASSERT_TRUE(got.has_value()) << name << path_name(path);
                        EXPECT_EQ(owned(*got), expected->fields)
                            << name << ", " << before << " lines and " << pad << " bytes before it, in "
                            << gdt::encoding::charset_name(cs) << path_name(path);
                    }
                }
            }
        }
    }
}

// Lines short and long, all ASCII and with bytes beyond ASCII, in each set: the record holds each
// content exactly as the line-by-line reading decodes it, both block layers, with the line first,
// among others, and last in the input (where the reader has fewer bytes left to read ahead). The
// long ones are where the reader goes 32 bytes at a time: umlauts dense and sparse, a two-byte
// character across a 32-byte step, other forms in the middle of a long run, a lead byte at the end.
TEST(ParseRecordModel, ShortAndLongLinesWithAndWithoutBytesBeyondAsciiReadAlikeInEverySet) {
    const std::string umlauts_utf8 = "Größenzunahme der Schilddrüse, Überprüfung gemäß Empfehlung; Ärztin: ";
    const std::string umlauts_latin =
        "Gr\xF6\xDF"
        "enzunahme der Schilddr\xFC"
        "se, \xDC"
        "berpr\xFC"
        "fung gem\xE4\xDF ";
    const std::string umlauts_cp437 =
        "Gr\x94\xE1"
        "enzunahme der Schilddr\x81"
        "se, \x9A"
        "berpr\x81"
        "fung gem\x84\xE1 ";
    const auto times = [](const std::string& piece, std::size_t n) {
        std::string out;
        while (out.size() + piece.size() <= n) out += piece;
        return out;
    };
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"short ASCII", "Hallo"},
        {"short beyond ASCII, UTF-8", "M\xC3\xBCller"},
        {"short beyond ASCII, single-byte", "M\x81ller \xB5g/l"},
        {"long ASCII", std::string(500, 'a')},
        {"long, umlauts in UTF-8", times(umlauts_utf8, 980)},
        {"long, umlauts in Latin-1", times(umlauts_latin, 980)},
        {"long, umlauts in cp437", times(umlauts_cp437, 980)},
        {"long, every byte beyond ASCII", std::string(300, '\xE4')},
        {"long, two-byte characters only", times("\xC3\xA4", 400)},
        {"long, a two-byte character across the step",
         std::string(31, 'x') + "\xC3\xA4" + std::string(30, 'y') + "\xC3\xBC" + std::string(100, 'z')},
        {"long, three- and four-byte forms among umlauts", std::string(70, 'a') + "\xC3\xA4\xE2\x82\xAC" +
                                                               std::string(40, 'b') + "\xF0\x9F\x98\x80\xC3\xB6" +
                                                               std::string(90, 'c')},
        {"long, broken UTF-8 in the middle",
         std::string(40, 'a') + "\xC3\xC3\xBC\xBF\xED\xA0\x80" + std::string(80, 'b')},
        {"long, a lead byte at the end", std::string(100, 'a') + "\xC3\xA4" + std::string(27, 'b') + "\xC3"},
        {"long, a byte-order mark first", "\xEF\xBB\xBF" + times(umlauts_utf8, 300)},
        {"long, control bytes and DEL", times("a\x01\x7F\x1A\xE1", 200)},
    };
    for (const Case& c : cases) {
        const std::string line = *write_line(6228, c.content);
        const std::vector<std::pair<const char*, std::string>> placements = {
            {"first", line + kHead + kName},
            {"among others", kHead + kName + line + kName + kName},
            {"last", kHead + kName + kName + line},
            {"last, without CR LF", kHead + kName + line.substr(0, line.size() - 2)},
        };
        for (const auto& [where, in] : placements) {
            const GuardedBytes guarded(in);
            for (const GdtCharset cs : gdt::encoding::kAllCharsets) {
                const auto expected = line_by_line(guarded.view(), cs);
                ASSERT_TRUE(expected.has_value()) << c.name;
                for (const BlockPath path : kBlockPaths) {
                    const auto got = parse_record_with(guarded.view(), cs, path);
                    ASSERT_TRUE(got.has_value()) << c.name << path_name(path);
                    EXPECT_EQ(owned(*got), expected->fields)
                        << c.name << ", " << where << ", in " << gdt::encoding::charset_name(cs) << path_name(path);
                }
            }
        }
    }
}

// Result files as laboratory devices write them, in every set, both block layers against the
// line-by-line reading: short lines with umlauts, "µ" and "°" in names and units and now and then a
// finding of a line or so, and files whose findings are long lines of prose with umlauts all
// through them (100 to 900 bytes). These are the forms the reader's fast paths are made for.
TEST(ParseRecordModel, ResultFilesOfShortAndOfLongLinesReadAsLineByLine) {
    static const std::vector<std::string> names = {"Müller", "Weiß", "Schröder", "Özdemir", "Zoë", "Jürgen", "Änne"};
    static const std::vector<std::string> tests = {
        "Glucose nüchtern", "Hämoglobin", "Leukozyten", "µIU/ml", "°C", "mg/dl", "< 5", "Körpertemperatur"};
    static const std::vector<std::string> words = {"Befund",   "Größenzunahme", "Überprüfung", "Rückfrage", "äußerst",
                                                   "Blutbild", "Schilddrüse",   "Maßnahmen",   "Gefäße",    "gemäß",
                                                   "Ärztin",   "Öffnung",       "Säure",       "Kontrolle"};
    std::mt19937 rng(20261224);
    const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    for (const GdtCharset cs : gdt::encoding::kAllCharsets) {
        for (const bool long_lines : {false, true}) {
            for (const std::size_t target : {std::size_t{700}, std::size_t{9000}, std::size_t{70000}}) {
                const auto add = [&](std::string& out, std::uint16_t id, const std::string& text) {
                    out += *write_line(id, gdt::encoding::encode(cs, text));
                };
                std::string in;
                add(in, 8000, "6310");
                add(in, 9206, std::string(gdt::encoding::gdt_charset_code(cs)));
                add(in, 3101, pick(names));
                while (in.size() < target) {
                    if (long_lines) {
                        std::string text;
                        const std::size_t length = 100 + rng() % 800;
                        while (text.size() < length)
                            text += (text.empty() ? "" : rng() % 8 == 0 ? ", " : " ") + pick(words);
                        while (gdt::encoding::encode(cs, text).size() > 980) text.resize(text.rfind(' '));
                        add(in, 8410, "BEF");
                        add(in, 6228, text);
                    } else {
                        add(in, 8411, pick(tests));
                        add(in, 8420, fmt::format("{},{}", rng() % 200, rng() % 10));
                        add(in, 8421, pick(tests));
                        if (rng() % 4 == 0)
                            add(in, 6228, "Probe hämolytisch, Kaliumwert nur eingeschränkt verwertbar.");
                    }
                }
                const GuardedBytes guarded(in);
                const auto expected = line_by_line(guarded.view(), cs);
                ASSERT_TRUE(expected.has_value());
                for (const BlockPath path : kBlockPaths) {
                    const auto got = parse_record_with(guarded.view(), cs, path);
                    ASSERT_TRUE(got.has_value()) << path_name(path);
                    EXPECT_EQ(owned(*got), expected->fields)
                        << (long_lines ? "long" : "short") << " lines, " << in.size() << " bytes, in "
                        << gdt::encoding::charset_name(cs) << path_name(path);
                }
            }
        }
    }
}

// The content decoders of each block layer on their own, against `decode`: contents beyond ASCII
// across the 32-byte steps (a form at a step's first and last byte, dense and sparse, two- and
// three-byte forms, UTF-8 that breaks off or is invalid), each followed by as many bytes as the
// reader leaves after a content (from none, at the input's end, to more than two steps), the
// input against an inaccessible page.
TEST(ContentDecoders, EveryLayerDecodesAsDecodeDoesAtEveryLength) {
    using gdt::parser::detail::ContentDecoders;
    std::vector<std::pair<const char*, const ContentDecoders*>> layers = {
        {"portable", &gdt::parser::detail::portable_blocks::content_decoders},
        {"scalar", &gdt::parser::detail::scalar_blocks::content_decoders},
    };
    if (gdt::parser::detail::wide_blocks_available())
        layers.emplace_back("wide", &gdt::parser::detail::wide_blocks::content_decoders);
    // Patterns repeated to the length asked for, each starting beyond ASCII as the decoders expect.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma): literals split after a hex escape
    const std::vector<std::string> single_byte = {
        "\x81",
        "\xE1xxxxxxxxxxx",
        "\xB0"
        "abcdefghijklmnopqrstuvwxyz01234",
        "\x80\x9D\xA4\xFF",
        "\xE2\x83\x9F\x8A" + std::string(12, 'w'),  // two-byte forms beginning with C5, C6 or CE
        "\x94" + std::string(31, 'y'),
    };
    const std::vector<std::string> utf8 = {
        "\xC3\xA4",
        "\xC3\xB6xxxxxxxxxx",
        "\xC3\xBC" + std::string(29, 'y'),
        "\xE2\x82\xAC"
        "abc",
        "\xC3\xA4\xC3",
        "\xC3\xC3\xBC\xBF",
        "\xF0\x9F\x98\x80"
        "a",
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    const auto repeated = [](const std::string& piece, std::size_t n) {
        std::string out;
        while (out.size() < n) out += piece;
        out.resize(n);
        return out;
    };
    for (const auto& [layer, decoders] : layers) {
        for (const GdtCharset cs : gdt::encoding::kAllCharsets) {
            const bool is_utf8 = cs == GdtCharset::Utf8;
            for (const std::string& piece : is_utf8 ? utf8 : single_byte) {
                for (std::size_t n = 1; n <= 100; ++n) {
                    const std::string content = repeated(piece, n);
                    for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{33}, std::size_t{70}}) {
                        const GuardedBytes guarded(content + std::string(after, 'z'));
                        const char* const s = guarded.view().data();
                        const char* const in_end = s + guarded.view().size();
                        std::vector<char> out(3 * n + 1 + gdt::parser::detail::kTextSlack);
                        char* const w =
                            is_utf8 ? decoders->utf8(s, s + n, out.data(), in_end)
                                    : decoders->single_byte(s, s + n, out.data(),
                                                            gdt::encoding::detail::single_byte_forms(cs), in_end);
                        EXPECT_EQ(std::string(out.data(), w), gdt::encoding::decode(cs, content))
                            << layer << ", " << gdt::encoding::charset_name(cs) << ", " << n << " bytes, " << after
                            << " after";
                    }
                }
            }
        }
    }
}

// Reads stay within the input wherever the last lines fall: empty lines and short fragments at
// every offset of the last blocks and at every distance from the end, both block layers, each
// input against an inaccessible page.
TEST(ParseRecordModel, ReadsStayWithinTheInputAtItsEnd) {
    for (std::size_t lines = 0; lines <= 8; lines += 4) {
        for (std::size_t pad = 0; pad < 64; ++pad) {
            for (std::size_t empties = 1; empties <= 3; ++empties) {
                for (std::size_t rest = 0; rest <= 44; rest += 4) {
                    std::string in = kHead + std::string(pad, 'x') + "\r\n";
                    for (std::size_t k = 0; k < lines; ++k) in += kName;
                    for (std::size_t k = 0; k < empties; ++k) in += "\r\n";
                    in += std::string(rest, '7');
                    const GuardedBytes guarded(in);
                    const auto expected = line_by_line(guarded.view(), GdtCharset::Cp437);
                    ASSERT_TRUE(expected.has_value());
                    for (const BlockPath path : kBlockPaths) {
                        const auto got = parse_record_with(guarded.view(), GdtCharset::Cp437, path);
                        ASSERT_TRUE(got.has_value());
                        EXPECT_EQ(owned(*got), expected->fields)
                            << pad << " " << empties << " " << rest << path_name(path);
                    }
                }
            }
        }
    }
}

TEST(ParseUnsigned, OptionalPlusThenDigitsWithinRange) {
    using gdt::parser::parse_unsigned;
    EXPECT_EQ(parse_unsigned("0", 9), 0u);
    EXPECT_EQ(parse_unsigned("+65535", 65535), 65535u);
    EXPECT_EQ(parse_unsigned("65536", 65535), std::nullopt);
    EXPECT_EQ(parse_unsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
    EXPECT_EQ(parse_unsigned("18446744073709551616", UINT64_MAX), std::nullopt);
    for (const std::string_view bad : {"", "+", "++1", "-1", " 1", "1 ", "1a", "\xD9\xA1"}) {
        EXPECT_EQ(parse_unsigned(bad, UINT64_MAX), std::nullopt) << bad;
    }
}

}  // namespace
