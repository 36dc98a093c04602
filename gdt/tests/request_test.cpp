/*
 * Checks how write_request turns a request into record bytes, and that parse_record reads the same
 * fields back. exam_order supplies one filled request in the charset the caller picks; a test
 * changes the texts it cares about, writes the record, then compares it with bytes counted by hand
 * or with the parsed fields. A line is a three-digit length, a four-digit field id, the content
 * and CR LF, so its fixed part is 3 + 4 + 2 = 9 bytes. Field 8100 holds the length of the whole
 * record and therefore moves with every change in content length.
 */
#include "gdt/request.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gdt/parser.hpp"

namespace {

using gdt::encoding::GdtCharset;
using gdt::parser::GdtError;
using gdt::parser::GdtRequest;
using gdt::parser::parse_record;
using gdt::parser::write_request;

// The texts are UTF-8 whatever the charset, since the encoding happens in write_request. Other
// tests hold lengths counted from these exact texts, so a longer name or code here changes a
// line's length digits and the 8100 total there.
GdtRequest exam_order(GdtCharset charset) {
    GdtRequest r;
    r.patient_number = "4711";
    r.surname = "Weißmüller";
    r.first_name = "Jürgen";
    r.birth_date = "01021970";
    r.sex = "1";
    r.exam_code = "EKG";
    r.receiver_id = "EKG01";
    r.sender_id = "VELMOR";
    r.gdt_version = std::string(gdt::parser::kGdtVersion);
    r.charset = charset;
    return r;
}

// Worked out by hand, line by line: length digits = content bytes + 9.
TEST(WriteRequest, ExamOrderInCp437) {
    // A hex escape swallows every hex digit after it; \xE1 and \x81 can stand directly before the
    // next letter only because m, l and r are not hex digits.
    const std::string expected = std::string("01380006302\r\n")  // head: 13 bytes
                                 + "0128100164\r\n"             // 13 + 12 + 139 body bytes
                                 + "0148315EKG01\r\n"           // 14
                                 + "0158316VELMOR\r\n"          // 15
                                 + "01092062\r\n"               // 10, code page 437 is "2"
                                 + "014921802.10\r\n"           // 14
                                 + "01330004711\r\n"            // 13
                                 + "0193101Wei\xE1m\x81ller\r\n"  // 19: ß and ü one byte each
                                 + "0153102J\x81rgen\r\n"       // 15
                                 + "017310301021970\r\n"        // 17
                                 + "01031101\r\n"               // 10
                                 + "0128402EKG\r\n";            // 12
    const auto record = write_request(exam_order(GdtCharset::Cp437));
    ASSERT_TRUE(record.has_value()) << record.error().display();
    EXPECT_EQ(*record, expected);
    EXPECT_EQ(record->size(), 164u);
}

TEST(WriteRequest, ExamOrderInUtf8) {
    // Apart from the charset digit, three bytes separate this from code page 437: one ß and two ü
    // take two bytes each instead of one, so 164 becomes 167.
    const std::string expected =
        std::string("01380006302\r\n") + "0128100167\r\n"  // 13 + 12 + 142
        + "0148315EKG01\r\n" + "0158316VELMOR\r\n" + "01092063\r\n"  // every set but code page 437 is "3"
        + "014921802.10\r\n" + "01330004711\r\n" + "0213101Wei\xC3\x9Fm\xC3\xBCller\r\n"  // 21: two bytes each
        + "0163102J\xC3\xBCrgen\r\n"             // 16
        + "017310301021970\r\n" + "01031101\r\n" + "0128402EKG\r\n";
    const auto record = write_request(exam_order(GdtCharset::Utf8));
    ASSERT_TRUE(record.has_value()) << record.error().display();
    EXPECT_EQ(*record, expected);
    EXPECT_EQ(record->size(), 167u);
}

// The record reads back with every field in the fixed order and 8100 equal to its byte length.
TEST(WriteRequest, ReadsBackInFixedOrderInEveryCharset) {
    for (const GdtCharset cs : gdt::encoding::kAllCharsets) {
        const GdtRequest request = exam_order(cs);
        const auto bytes = write_request(request);
        ASSERT_TRUE(bytes.has_value());
        const auto record = parse_record(*bytes, cs);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->record_type, 6302);
        // Field 9206 cannot tell the charsets marked "3" apart, which is why parse_record is given
        // cs. The expected texts are the same UTF-8 in every round because value() returns decoded
        // text.
        const std::vector<std::pair<std::uint16_t, std::string>> expected = {
            {8000, "6302"},
            {8100, std::to_string(bytes->size())},
            {8315, "EKG01"},
            {8316, "VELMOR"},
            {9206, cs == GdtCharset::Cp437 ? "2" : "3"},
            {9218, "02.10"},
            {3000, "4711"},
            {3101, "Weißmüller"},
            {3102, "Jürgen"},
            {3103, "01021970"},
            {3110, "1"},
            {8402, "EKG"},
        };
        // Must stop the test on a wrong count, or the loop below could index past the parsed
        // fields.
        ASSERT_EQ(record->fields().size(), expected.size()) << gdt::encoding::charset_name(cs);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(record->fields()[i].id, expected[i].first) << i;
            EXPECT_EQ(record->value(record->fields()[i]), expected[i].second)
                << gdt::encoding::charset_name(cs) << " " << i;
        }
    }
}

// An empty text is neither an error nor a reason to drop its line: all twelve fields keep their
// place.
TEST(WriteRequest, EmptyFieldsAreStillWritten) {
    GdtRequest r;  // all texts empty but the version, code page 437
    const auto record = write_request(r);
    ASSERT_TRUE(record.has_value());
    // 13 head + 12 length + 8 empty lines of 9 + 9206 of 10 + 9218 of 14.
    EXPECT_EQ(*record, std::string("01380006302\r\n") + "0128100121\r\n" + "0098315\r\n" + "0098316\r\n" +
                           "01092062\r\n" + "014921802.10\r\n" + "0093000\r\n" + "0093101\r\n" + "0093102\r\n" +
                           "0093103\r\n" + "0093110\r\n" + "0098402\r\n");
}

// Field 8100 counts itself: the value's digits change the length of its own line.
TEST(WriteRequest, LengthFieldAcrossTheThreeToFourDigitStep) {
    GdtRequest r;
    // Body without the exam code: 7 empty lines of 9, 9206 (10), 9218 (14), an empty 8402 (9) = 96.
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {0, "121"},     // 25 + 96
        {878, "999"},   // body 974: 13 + 12 + 974
        {879, "1001"},  // body 975: 1000 would need a 13-byte 8100 line, so 1001
        {990, "1112"},
    };
    // Only the exam code grows from case to case. The last one is the longest content a field may
    // have, with a four-digit total: 13 + 13 + 96 + 990 = 1112.
    for (const auto& [exam_bytes, length] : cases) {
        r.exam_code = std::string(exam_bytes, 'x');
        const auto bytes = write_request(r);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(std::to_string(bytes->size()), length) << exam_bytes;
        const auto record = parse_record(*bytes, GdtCharset::Cp437);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->first_value(8100), length) << exam_bytes;
        EXPECT_EQ(record->fields()[1].id, 8100);
    }
}

// The limit of 990 counts encoded bytes, not characters, so the same 500 letters pass in one
// charset and fail in another. The error carries the encoded size.
TEST(WriteRequest, ContentLimitAppliesAfterEncoding) {
    GdtRequest r = exam_order(GdtCharset::Cp437);
    std::string umlauts;
    for (int i = 0; i < 500; ++i) umlauts += "ü";
    r.surname = umlauts;
    EXPECT_TRUE(write_request(r).has_value());  // 500 bytes in code page 437

    r.charset = GdtCharset::Utf8;  // 1000 bytes in UTF-8
    const auto refused = write_request(r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), GdtError::field_too_long(1000));
    EXPECT_EQ(refused.error().display(), "Feldwert zu lang: max. 990 Bytes, gefunden 1000 Bytes");

    // The first overlong field in write order is the one reported.
    r.receiver_id = std::string(995, 'r');
    // 8315 goes out before 3101, so its 995 bytes are reported although the surname is still 1000
    // bytes long.
    EXPECT_EQ(write_request(r).error(), GdtError::field_too_long(995));
}

// A character the charset lacks costs one "?" byte and no error. The length digits count the bytes
// after replacement: 11 + 9 = 20 for the surname, 17 + 9 = 26 for the exam code.
TEST(WriteRequest, UnrepresentableCharactersBecomeQuestionMarks) {
    GdtRequest r = exam_order(GdtCharset::Iso8859_1);
    r.surname = "Łukasiewicz";
    r.exam_code = "Belastungs-EKG 5€";
    const auto bytes = write_request(r);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_NE(bytes->find("0203101?ukasiewicz\r\n"), std::string::npos);
    EXPECT_NE(bytes->find("0268402Belastungs-EKG 5?\r\n"), std::string::npos);

    // Here € has a byte of its own, 0x80, so the line keeps its length of 26.
    r.charset = GdtCharset::Windows1252;
    EXPECT_NE(write_request(r)->find("0268402Belastungs-EKG 5\x80\r\n"), std::string::npos);
}

// Nothing is checked, reformatted or trimmed on the way out or back: a date with dashes, a letter
// for the sex and the outer blanks of the number all survive.
TEST(WriteRequest, TextsGoOutUnchanged) {
    GdtRequest r = exam_order(GdtCharset::Cp437);
    r.birth_date = "1970-02-01";
    r.sex = "W";
    r.patient_number = " 0042 ";
    const auto record = parse_record(*write_request(r), GdtCharset::Cp437);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->first_value(3103), "1970-02-01");
    EXPECT_EQ(record->first_value(3110), "W");
    EXPECT_EQ(record->first_value(3000), " 0042 ");
}

}  // namespace
