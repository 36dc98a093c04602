/*
 * Checks reading and writing of the pieces that make up a result: measurements, patient match,
 * skipped files, string lists and attachment paths. The parse functions take text and refuse all
 * of it when one element is bad. skipped_file_from_value instead takes a single JSON value that is
 * already parsed, fills in defaults and gives nothing only when no usable file name is there.
 * Attachment paths are written by a function that can fail and are read back as an ordinary string
 * list.
 */
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/records/result.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace json = proxy_core::json;
using namespace proxy_core::records;

TEST(Measurement, AbsentUnitAndRangeAreWrittenAsNullInTableOrder) {
    // The input has wert before name, so the output below shows that the writer sets the order and
    // does not copy it from the input.
    auto list = parse_measurements(R"([{"wert":"5.2","name":"HbA1c"}])");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_FALSE((*list)[0].einheit);
    EXPECT_FALSE((*list)[0].referenzbereich);
    EXPECT_EQ(write_measurements(*list), R"([{"name":"HbA1c","wert":"5.2","einheit":null,"referenzbereich":null}])");

    // Values and ranges are strings, which lets entries such as "<3,5" through unchanged.
    const std::vector<Measurement> full{{"Na", "140", "mmol/l", "135-145"}, {"K", "<3,5", std::nullopt, "3,5-5"}};
    const std::string text = write_measurements(full);
    EXPECT_EQ(text, R"([{"name":"Na","wert":"140","einheit":"mmol/l","referenzbereich":"135-145"},)"
                    R"({"name":"K","wert":"<3,5","einheit":null,"referenzbereich":"3,5-5"}])");
    EXPECT_EQ(parse_measurements(text).value(), full);
    EXPECT_TRUE(parse_measurements("[]").value().empty());
    EXPECT_EQ(write_measurements({}), "[]");
}

// In the first case the element before the bad one is fine, yet the whole read fails, so a caller
// cannot mistake a shortened list for a complete one. Even an optional key is refused if its value
// has the wrong type, as with einheit 5.
TEST(Measurement, AnyBadElementMakesTheWholeListUnreadable) {
    const char* cases[] = {
        R"([{"name":"a","wert":"1"},{"name":"b","wert":2}])",       // numeric wert
        R"([{"name":"a","name":"a","wert":"1"}])",                   // duplicate, equal values
        R"([{"name":"a"}])",                                         // missing wert
        R"([{"name":"a","wert":"1","einheit":5}])",
        R"([{"name":"a","wert":"1"}][])",                            // second value
        R"({"name":"a","wert":"1"})",                                // not an array
        R"([null])",
        "",
    };
    for (const char* c : cases) EXPECT_FALSE(parse_measurements(c)) << c;
}

// The values of unknown keys are nested on both sides of the known ones, so skipping has to
// consume a complete value and then carry on with the next key.
TEST(Measurement, UnknownKeysAreSkippedEvenNestedOnes) {
    auto list = parse_measurements(R"([{"extra":{"a":[1,{"b":null}]},"name":"a","wert":"1","more":[[]]}])");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ((*list)[0].name, "a");
}

TEST(PatientMatchRecord, AllThreeFieldsAreRequired) {
    auto m = parse_patient_match(R"({"geburtsdatum":"01011980","vorname":"Max","name":"Muster"})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(write_patient_match(*m), R"({"name":"Muster","vorname":"Max","geburtsdatum":"01011980"})");
    auto missing = parse_patient_match(R"({"name":"Muster","vorname":"Max"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().field, "geburtsdatum");
    // Null does not stand in for a required string; it fails the read just as the missing key
    // does.
    EXPECT_FALSE(parse_patient_match(R"({"name":"Muster","vorname":null,"geburtsdatum":"x"})"));
}

// retryable becomes true only when the key is absent; null or a string fails the whole list. An
// empty file name is kept here, whereas the lenient reader for upload answers drops such an entry.
TEST(SkippedFileRecord, StoredEntriesDefaultRetryableButRefuseNull) {
    auto list =
        parse_skipped_files(R"([{"file":"","reason":"zu groß"},{"file":"b.pdf","reason":"r","retryable":false}])");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ((*list)[0], (SkippedFile{"", "zu groß", true}));
    EXPECT_EQ((*list)[1], (SkippedFile{"b.pdf", "r", false}));
    EXPECT_EQ(write_skipped_files(*list),
              R"([{"file":"","reason":"zu groß","retryable":true},{"file":"b.pdf","reason":"r","retryable":false}])");

    EXPECT_FALSE(parse_skipped_files(R"([{"file":"a","reason":"r","retryable":null}])"));
    EXPECT_FALSE(parse_skipped_files(R"([{"file":"a","reason":"r","retryable":"yes"}])"));
    auto no_reason = parse_skipped_files(R"([{"file":"a"}])");
    ASSERT_FALSE(no_reason);
    EXPECT_EQ(no_reason.error().field, "reason");
}

// A value of the wrong type is treated as absent: reason 7 becomes an empty string, and the quoted
// "false" for retryable gives the default true. The file name has no default, so an empty,
// non-string or missing one discards the entry.
TEST(SkippedFileRecord, UploadAnswerEntriesAreReadLenientlyOneByOne) {
    struct Case {
        const char* entry;
        std::optional<SkippedFile> expected;
    };
    const Case cases[] = {
        {R"({"file":"a.pdf","reason":"zu groß","retryable":false})", SkippedFile{"a.pdf", "zu groß", false}},
        {R"({"file":"a.pdf"})", SkippedFile{"a.pdf", "", true}},
        {R"({"file":"a.pdf","reason":7})", SkippedFile{"a.pdf", "", true}},
        {R"({"file":"a.pdf","reason":null,"retryable":"false"})", SkippedFile{"a.pdf", "", true}},
        {R"({"file":"a.pdf","retryable":null,"x":[1]})", SkippedFile{"a.pdf", "", true}},
        {R"({"file":""})", std::nullopt},
        {R"({"file":5})", std::nullopt},
        {R"({"reason":"r"})", std::nullopt},
        {R"("a.pdf")", std::nullopt},
        {R"(null)", std::nullopt},
        {R"([{"file":"a"}])", std::nullopt},
    };
    // The entry is parsed first and throws if it is not JSON, so each row must be well formed;
    // what varies is the shape of the value.
    for (const Case& c : cases)
        EXPECT_EQ(skipped_file_from_value(nlohmann::json::parse(c.entry)), c.expected) << c.entry;
}

TEST(StringList, ElementsMustAllBeStrings) {
    EXPECT_EQ(parse_string_list(R"(["/spool/a/1.pdf","/spool/a/ä.jpg"])").value(),
              (std::vector<std::string>{"/spool/a/1.pdf", "/spool/a/ä.jpg"}));
    EXPECT_TRUE(parse_string_list("[]").value().empty());
    // An empty text is not an empty list: "" is refused, while "[]" above reads as one without
    // elements.
    for (const char* bad : {R"(["a",1])", R"(["a",null])", R"("a")", "", "[\"a\"][\"b\"]", "{}"}) {
        EXPECT_FALSE(parse_string_list(bad)) << bad;
    }
}

TEST(AttachmentPaths, AreWrittenAsStringsAndReadBack) {
    using proxy_core::util::path_from_utf8;
    // path_from_utf8 is used because a path built straight from a narrow string is read in the
    // system code page on Windows, which would alter "Größe".
    const std::vector<std::filesystem::path> paths{path_from_utf8("/data/spool/r1/befund.pdf"),
                                                   path_from_utf8("/data/spool/r1/Bild \"1\".jpg"),
                                                   path_from_utf8("/data/spool/r1/Größe.png")};
    auto text = write_attachment_paths(paths);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, R"(["/data/spool/r1/befund.pdf","/data/spool/r1/Bild \"1\".jpg","/data/spool/r1/Größe.png"])");
    auto back = parse_string_list(*text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3u);
    // Converts the stored string back to a path before comparing, which covers the full way there
    // and back.
    EXPECT_EQ(path_from_utf8((*back)[2]), paths[2]);
    EXPECT_EQ(write_attachment_paths(std::vector<std::filesystem::path>{}).value(), "[]");
}

TEST(AttachmentPaths, APathThatIsNotUtf8IsRefusedNotStoredAsAnEmptyList) {
    // A Latin-1 file name from a device: writing it silently (empty or altered) would upload the
    // result without this file and report success.
#ifdef _WIN32
    GTEST_SKIP() << "Windows names are UTF-16: a device's file never has a name of bytes that are not UTF-8";
#endif
    // The second name is split because a hex escape takes in every hex digit that follows: written
    // together, \xDFe would swallow the "e" of "e.pdf".
    const std::vector<std::filesystem::path> paths{"/data/spool/r1/ok.pdf",
                                                   "/data/spool/r1/Gr\xF6\xDF"
                                                   "e.pdf"};
    auto text = write_attachment_paths(paths);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, json::ErrorKind::Unencodable);
    // The message identifies the path by its position counted from 1, so the second entry is "Nr.
    // 2".
    EXPECT_NE(text.error().text().find("Nr. 2"), std::string::npos) << text.error();
    EXPECT_EQ(text.error().text().find("Gr"), std::string::npos) << "the path itself stays out of the message";
}

// Bad bytes in a note do not stop the list from being written, in contrast to attachment paths,
// where an altered name would no longer find its file. What becomes of the first note is left
// open; the text must parse and the second note must survive.
TEST(StringList, NotesWithBadBytesStayReadable) {
    const std::string text =
        write_string_list({"anhang fehlt: Gr\xF6\xDF"
                           "e.pdf",
                           "ok"});
    auto back = parse_string_list(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)[1], "ok");
}
