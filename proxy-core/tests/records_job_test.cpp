/*
 * Checks how JSON job text becomes a payload variant and how variants are written back. A read
 * through parse_job_payload can go wrong in two ways: malformed JSON or a badly shaped value gives
 * a failed result with an error kind, while well-formed JSON that makes no complete job succeeds
 * and holds Invalid with a reason. The early tests run tables of texts through the parser; the
 * later ones write with write_job_payload and compare the text or read it back. The shared patient
 * and file texts are spliced into larger ones, so inputs and expectations change together with
 * them.
 */
#include "proxy_core/records/job.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace json = proxy_core::json;
using namespace proxy_core::records;

namespace {

// Must keep the key order and spacing the writer produces, because the GdtFileOrder write test
// splices this text into its expected output and compares every byte.
const std::string kPatient =
    R"({"nummer":"4711","name":"Müller","vorname":"Jürgen","geburtsdatum":"01021970","geschlecht":"M"})";
// Serves as reading input only. It carries a filename, unlike the GdtFile values built further
// down, which leave it empty to get null in the output.
const std::string kFile =
    R"({"filename":"REQ.GDT","charset":"cp437","satzart":"6302","content_base64":"QUJD","byte_size":3})";

// Has to match kPatient field by field: one side of the write test is built from this value, the
// other from that text.
Patient patient() { return Patient{"4711", "Müller", "Jürgen", "01021970", "M"}; }

// Folds every outcome into one string so that a table row needs a single expected value. A failed
// read becomes "<error: ...>", an Invalid gives its bare reason, and other payloads give their tag
// in angle brackets. The brackets keep a tag such as <exam_order> from being confused with a
// reason text.
std::string reason_of(const std::string& text) {
    auto p = parse_job_payload(text);
    if (!p) return "<error: " + p.error().text() + ">";
    // get_if yields null when the variant holds another alternative, and the code then falls
    // through to the tag.
    if (const auto* inv = std::get_if<Invalid>(&*p)) return inv->reason;
    return "<" + std::string(payload_tag(*p)) + ">";
}

}  // namespace

TEST(JobPayload, ConversionDecidesByTypeAndPresence) {
    // An object body without its braces, so that a case can put "type" before or after these keys.
    // The case itself supplies the joining comma.
    const std::string exam_fields = R"("device_id":"dev-1","untersuchungsart":"EKG","patient":)" + kPatient;
    struct Case {
        std::string text;
        std::string outcome;  // a reason, or <exam_order> / <gdt_file>
    };
    // A missing or null type means exam order, so patient plus file without a type is reported as
    // an incomplete exam order, not as a gdt_file. A required part that is null counts as missing.
    // The type is matched exactly and echoed in the reason, hence the two blanks before exam_order
    // in the row with a leading space. An unknown type is reported ahead of missing fields, as the
    // bare EXAM_ORDER row shows.
    const Case cases[] = {
        {"{}", "Untersuchungsauftrag ohne device_id, untersuchungsart oder patient"},
        {"{" + exam_fields + "}", "<exam_order>"},
        {R"({"type":null,)" + exam_fields + "}", "<exam_order>"},
        {R"({"type":"exam_order",)" + exam_fields + "}", "<exam_order>"},
        {"{" + exam_fields + R"(,"type":"exam_order"})", "<exam_order>"},  // type last
        {R"({"type":"exam_order","device_id":"d","patient":)" + kPatient + "}",
         "Untersuchungsauftrag ohne device_id, untersuchungsart oder patient"},
        {R"({"type":"exam_order","device_id":null,"untersuchungsart":"EKG","patient":)" + kPatient + "}",
         "Untersuchungsauftrag ohne device_id, untersuchungsart oder patient"},
        {R"({"type":"Exam_order",)" + exam_fields + "}", "Unbekannter Payload-Typ: Exam_order"},
        {R"({"type":" exam_order",)" + exam_fields + "}", "Unbekannter Payload-Typ:  exam_order"},
        {R"({"type":"EXAM_ORDER"})", "Unbekannter Payload-Typ: EXAM_ORDER"},
        {R"({"type":""})", "Unbekannter Payload-Typ: "},
        {R"({"type":"invalid","reason":"x"})", "Unbekannter Payload-Typ: invalid"},
        {R"({"type":"gdt_file","patient":)" + kPatient + R"(,"file":)" + kFile + "}", "<gdt_file>"},
        {R"({"type":"gdt_file","patient":)" + kPatient + "}", "gdt_file-Payload ohne patient oder file"},
        {R"({"type":"gdt_file","patient":)" + kPatient + R"(,"file":null})", "gdt_file-Payload ohne patient oder file"},
        {R"({"type":"gdt_file","file":)" + kFile + "}", "gdt_file-Payload ohne patient oder file"},
        {R"({"patient":)" + kPatient + R"(,"file":)" + kFile + "}",
         "Untersuchungsauftrag ohne device_id, untersuchungsart oder patient"},
        {R"({"type":"exam_order",)" + exam_fields + R"(,"file":)" + kFile + "}", "<exam_order>"},
    };
    for (const Case& c : cases) EXPECT_EQ(reason_of(c.text), c.outcome) << c.text;
}

// Empty strings count as present, so this text yields an ExamOrder and not an Invalid. Patient{}
// has empty strings throughout and therefore equals the patient that was read.
TEST(JobPayload, OnlyPresenceIsTestedNotContent) {
    auto p = parse_job_payload(R"({"device_id":"","untersuchungsart":"","patient":)"
                               R"({"nummer":"","name":"","vorname":"","geburtsdatum":"","geschlecht":""}})");
    // Leaves the test on a failed read, so *p is only used when there is a payload.
    ASSERT_TRUE(p) << p.error();
    const auto& exam = std::get<ExamOrder>(*p);
    EXPECT_EQ(exam.device_id, "");
    EXPECT_EQ(exam.patient, Patient{});
}

// These texts give a failed result, not an Invalid. A key that is present must have the right
// shape even if the job would not use it: the file with byte_size -1 fails although, with no type
// given, the text would be an exam order.
TEST(JobPayload, MalformedPresentValuesFailTheRead) {
    struct Case {
        std::string text;
        json::ErrorKind kind;
        // Empty means the field is not compared; it does not claim that the error names no field.
        std::string field;
    };
    // For byte_size the kind depends on the token: -1, 1.5 and 1e3 are numbers of an unusable form
    // and give InvalidValue, even though 1e3 equals 1000, while the quoted "3" gives Type. A
    // repeated key is refused although both values agree. Text after the object and an object cut
    // short are both Syntax.
    const Case cases[] = {
        {R"({"type":5})", json::ErrorKind::Type, ""},
        {R"({"type":"exam_order","type":"exam_order"})", json::ErrorKind::DuplicateField, "type"},
        {R"({"patient":{"nummer":"1","name":"a","vorname":"b","geburtsdatum":"c"}})", json::ErrorKind::MissingField,
         "geschlecht"},
        {R"({"patient":{}})", json::ErrorKind::MissingField, "nummer"},
        {R"({"patient":{"nummer":1,"name":"a","vorname":"b","geburtsdatum":"c","geschlecht":"M"}})",
         json::ErrorKind::Type, ""},
        {R"({"patient":{"nummer":null,"name":"a","vorname":"b","geburtsdatum":"c","geschlecht":"M"}})",
         json::ErrorKind::Type, ""},
        {R"({"file":{"charset":"c","satzart":"s","content_base64":"","byte_size":-1}})", json::ErrorKind::InvalidValue,
         ""},
        {R"({"file":{"charset":"c","satzart":"s","content_base64":"","byte_size":1.5}})", json::ErrorKind::InvalidValue,
         ""},
        {R"({"file":{"charset":"c","satzart":"s","content_base64":"","byte_size":1e3}})", json::ErrorKind::InvalidValue,
         ""},
        {R"({"file":{"charset":"c","satzart":"s","content_base64":"","byte_size":"3"}})", json::ErrorKind::Type, ""},
        {R"({"file":{"charset":"c","satzart":"s","content_base64":""}})", json::ErrorKind::MissingField, "byte_size"},
        {R"([])", json::ErrorKind::Type, ""},
        {R"("exam_order")", json::ErrorKind::Type, ""},
        {R"({} {})", json::ErrorKind::Syntax, ""},
        {R"({}x)", json::ErrorKind::Syntax, ""},
        {R"({"type":"gdt_file")", json::ErrorKind::Syntax, ""},
    };
    for (const Case& c : cases) {
        auto p = parse_job_payload(c.text);
        ASSERT_FALSE(p) << c.text;
        EXPECT_EQ(p.error().kind, c.kind) << c.text << ": " << p.error();
        if (!c.field.empty()) {
            EXPECT_EQ(p.error().field, c.field) << c.text;
        }
    }
}

// Asks only that the read succeeds. The payload itself is an Invalid, since "{}" lacks the parts
// of an exam order.
TEST(JobPayload, TrailingWhitespaceIsAccepted) {
    for (const char* t : {"{}\n", "{}\r\n", " \t{}\n\n", "{} \t"}) EXPECT_TRUE(parse_job_payload(t)) << t;
}

TEST(JobPayload, IsWrittenCompactlyWithTheTagFirstAndKeysInTableOrder) {
    EXPECT_EQ(write_job_payload(ExamOrder{"dev-1", "EKG", patient()}),
              R"({"type":"exam_order","device_id":"dev-1","untersuchungsart":"EKG","patient":)"
              R"({"nummer":"4711","name":"Müller","vorname":"Jürgen","geburtsdatum":"01021970","geschlecht":"M"}})");
    // The absent filename has to appear as null in the written text, not disappear from it.
    GdtFile f{std::nullopt, "cp437", "6302", "QUJD", 3};
    EXPECT_EQ(
        write_job_payload(GdtFileOrder{patient(), f}),
        R"({"type":"gdt_file","patient":)" + kPatient +
            R"(,"file":{"filename":null,"charset":"cp437","satzart":"6302","content_base64":"QUJD","byte_size":3}})");
    EXPECT_EQ(write_job_payload(Invalid{"gdt_file-Payload ohne patient oder file"}),
              R"({"type":"invalid","reason":"gdt_file-Payload ohne patient oder file"})");
}

// Each payload goes from value to text, back to a value and to text again. Comparing the second
// text as well catches a loss that the equality operator might not notice.
TEST(JobPayload, StoredFormsReadBackAsTheyWereMeant) {
    // The largest byte_size, 2^64 − 1, lies far above 2^53, where a double stops holding every
    // integer, so a detour through floating point would change the digits.
    GdtFile f{std::nullopt, "cp437", "6302", "QUJD", std::numeric_limits<std::uint64_t>::max()};
    // The last order is empty throughout; it would come back as Invalid if empty strings were
    // treated as missing.
    const JobPayload cases[] = {ExamOrder{"dev-1", "EKG", patient()}, GdtFileOrder{patient(), f},
                                ExamOrder{"", "", Patient{}}};
    for (const JobPayload& original : cases) {
        const std::string text = write_job_payload(original);
        auto back = parse_job_payload(text);
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(*back, original) << text;
        EXPECT_EQ(write_job_payload(*back), text);
    }
    // u64 max is carried exactly
    EXPECT_NE(write_job_payload(GdtFileOrder{patient(), f}).find("\"byte_size\":18446744073709551615}"),
              std::string::npos);

    // a stored Invalid reads back as an unknown type "invalid"; its reason is skipped
    auto stored_invalid = parse_job_payload(write_job_payload(Invalid{std::string(kReasonGdtFileIncomplete)}));
    ASSERT_TRUE(stored_invalid);
    EXPECT_EQ(std::get<Invalid>(*stored_invalid).reason, "Unbekannter Payload-Typ: invalid");
}

// With no type the text reads as an exam order. The file object is accepted on the way in but has
// no place in ExamOrder, so a read followed by a write loses it.
TEST(JobPayload, AnExamOrderCarryingAFileDropsItWhenWritten) {
    auto p = parse_job_payload(R"({"device_id":"d","untersuchungsart":"u","patient":)" + kPatient + R"(,"file":)" +
                               kFile + "}");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(write_job_payload(*p).find("\"file\""), std::string::npos);
}

// Leaving filename out is no error, unlike byte_size, whose absence fails the read. Writing puts
// the key back as null, so the text changes while the value stays the same.
TEST(JobPayload, AGdtFileWithoutFilenameReadsAsNone) {
    auto p = parse_job_payload(R"({"type":"gdt_file","patient":)" + kPatient +
                               R"(,"file":{"charset":"c","satzart":"s","content_base64":"","byte_size":0}})");
    ASSERT_TRUE(p) << p.error();
    const auto& order = std::get<GdtFileOrder>(*p);
    EXPECT_FALSE(order.file.filename);
    EXPECT_NE(write_job_payload(*p).find(R"("filename":null)"), std::string::npos);
}

TEST(JobPayload, UmlautsAreWrittenAsUtf8AndReadBackEqual) {
    const std::string text = write_job_payload(ExamOrder{"d", "Blutbild ÄÖÜ", patient()});
    EXPECT_NE(text.find("Müller"), std::string::npos);
    // The literal is a backslash followed by u, the start of a JSON escape; finding none shows
    // that the umlauts were written as raw UTF-8.
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    EXPECT_EQ(std::get<ExamOrder>(parse_job_payload(text).value()).untersuchungsart, "Blutbild ÄÖÜ");
}
