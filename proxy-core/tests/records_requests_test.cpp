/*
 * Compares the JSON of the hello, status update and upload metadata records with complete expected
 * strings, then checks the notes made for missing attachments. The records are only written here,
 * not read back, so the strings alone fix key order, letter case and the treatment of absent
 * values. upload_notes looks at the file system and adds a line for each path that is not there;
 * missing_attachment_note works from the path text, so its tests use paths that need not exist.
 */
#include "test_support/platform.hpp"
#include "proxy_core/records/requests.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "test_support/temp_dir.hpp"

using namespace proxy_core::records;
using proxy_core::util::Uuid;

namespace {

// Leaves os at the record's own default, which the first hello case expects to find in the output,
// and leaves the device list empty.
HelloPayload minimal_hello(std::string version, std::uint64_t poll) {
    HelloPayload p;
    p.app_version = std::move(version);
    p.poll_interval_seconds = poll;
    return p;
}

// The two flags inside Capabilities are supports_orders and supports_cancel, in that order; the
// last true is config_valid.
HelloDevice gdt_device() { return HelloDevice{"dev-1", "EKG Raum 2", "gdt", Capabilities{true, false}, true}; }

}  // namespace

// An absent osVersion drops the key altogether, while the upload metadata below writes null for
// its absent values. The outer keys are camelCase, those inside a device snake_case.
TEST(HelloPayload, WritesCamelCaseKeysAndLeavesOutAbsentOsVersion) {
    struct Case {
        const char* what;
        HelloPayload payload;
        std::string expected;
    };
    const Case cases[] = {
        {"no devices, the running platform by default", minimal_hello("1.4.2", 30),
         R"({"appVersion":"1.4.2","os":"linux","devices":[],"pollIntervalSeconds":30})"},
        {"os version between os and devices", HelloPayload{"1.4.2", "linux", "6.1", {}, 30},
         R"({"appVersion":"1.4.2","os":"linux","osVersion":"6.1","devices":[],"pollIntervalSeconds":30})"},
        {"devices in order, snake_case inside",
         HelloPayload{"1.0.0",
                      "linux",
                      std::nullopt,
                      {gdt_device(), HelloDevice{"dev-2", "Labor \"Süd\"", "gdt", Capabilities{false, true}, true}},
                      std::numeric_limits<std::uint64_t>::max()},
         R"({"appVersion":"1.0.0","os":"linux","devices":[)"
         R"({"id":"dev-1","name":"EKG Raum 2","connector":"gdt","capabilities":{"supports_orders":true,"supports_cancel":false},"config_valid":true},)"
         R"({"id":"dev-2","name":"Labor \"Süd\"","connector":"gdt","capabilities":{"supports_orders":false,"supports_cancel":true},"config_valid":true}],)"
         R"("pollIntervalSeconds":18446744073709551615})"},
    };
    for (const Case& c : cases) EXPECT_EQ(write_hello_payload(c.payload), c.expected) << c.what;
}

// The expected text is built with to_wire, so this checks the object around the status and covers
// whatever kAllJobStatuses lists. It does not check the spelling of the status strings.
TEST(JobStatusUpdate, WritesTheWireString) {
    for (JobStatus status : kAllJobStatuses) {
        EXPECT_EQ(write_job_status_update(JobStatusUpdate{status}),
                  R"({"status":")" + std::string(to_wire(status)) + R"("})");
    }
}

TEST(ResultUploadMeta, WritesEveryKeyInOrderWithNullForAbsent) {
    // The inputs use upper case and, for the job, braces; the expected texts show both written in
    // lower case without braces. The results are dereferenced unchecked, so both literals must be
    // parseable.
    const Uuid result_id = *Uuid::parse("AABBCCDD-EEFF-4011-8233-445566778899");
    const Uuid job_id = *Uuid::parse("{0123ABCD-0000-4000-9000-00000000000F}");
    struct Case {
        const char* what;
        ResultUploadMeta meta;
        std::string expected;
    };
    // Absent single values become null, but empty lists become []. The wert "13,5" is text and
    // keeps its decimal comma, and the line break in the first note is escaped as \n.
    const Case cases[] = {
        {"nothing optional",
         ResultUploadMeta{result_id, std::nullopt, "dev-1", std::nullopt, std::nullopt, {}, std::nullopt, {}},
         R"({"result_id":"aabbccdd-eeff-4011-8233-445566778899","job_id":null,"device_id":"dev-1",)"
         R"("customer_uuid":null,"source":null,"values":[],"patient_match":null,"notes":[]})"},
        {"everything",
         ResultUploadMeta{
             result_id,
             job_id,
             "dev-1",
             "cust-7",
             "gdt",
             {Measurement{"HB", "13,5", "g/dl", "12-16"}, Measurement{"Notiz", "ok", std::nullopt, std::nullopt}},
             PatientMatch{"Muster", "Max", "01021970"},
             {"Zeile\n2", "anhang fehlt: a.pdf"}},
         R"({"result_id":"aabbccdd-eeff-4011-8233-445566778899","job_id":"0123abcd-0000-4000-9000-00000000000f",)"
         R"("device_id":"dev-1","customer_uuid":"cust-7","source":"gdt",)"
         R"("values":[{"name":"HB","wert":"13,5","einheit":"g/dl","referenzbereich":"12-16"},)"
         R"({"name":"Notiz","wert":"ok","einheit":null,"referenzbereich":null}],)"
         R"("patient_match":{"name":"Muster","vorname":"Max","geburtsdatum":"01021970"},)"
         R"("notes":["Zeile\n2","anhang fehlt: a.pdf"]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(write_result_upload_meta(c.meta), c.expected) << c.what;
}

TEST(UploadNotes, AppendsOneNoteForEachMissingAttachmentInOrder) {
    // Skips the whole test, including the parts that need no link, where links cannot be created.
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    test_support::TempDir dir;
    const auto present = dir.path() / "bild.jpg";
    // The content does not matter; the file only has to exist.
    test_support::write_file(present, "x");
    const auto gone_a = dir.path() / "befund.pdf";
    const auto gone_b = dir.path() / "sub" / "kurve.png";
    const auto dangling = dir.path() / "link.gdt";
    // The target "nirgends" is never created, so the link exists as a directory entry but leads
    // nowhere. It must count as missing, which requires the check to follow links.
    test_support::create_symlink(dir.path() / "nirgends", dangling);

    // Notes that were already there stay in front of the added ones.
    EXPECT_EQ(upload_notes({"vom Gerät"}, {present, gone_a}),
              (std::vector<std::string>{"vom Gerät", "anhang fehlt: befund.pdf"}));
    // The added notes follow the order of the attachment list, and the present file between the
    // two missing ones leaves no gap. Only the file name appears, so "sub" is not mentioned.
    EXPECT_EQ(upload_notes({}, {gone_b, present, dangling}),
              (std::vector<std::string>{"anhang fehlt: kurve.png", "anhang fehlt: link.gdt"}));
    EXPECT_EQ(upload_notes({}, {present}), std::vector<std::string>{});
    EXPECT_EQ(upload_notes({"a", "b"}, {}), (std::vector<std::string>{"a", "b"}));
}

TEST(UploadNotes, NoteNamesTheWholePathWhenItHasNoFileName) {
    struct Case {
        const char* path;
        const char* note;
    };
    // Uses forward slashes only, which std::filesystem also accepts as separators on Windows, so
    // the table holds on both systems.
    const Case cases[] = {
        {"/spool/abc/a.pdf", "anhang fehlt: a.pdf"},
        {"a.pdf", "anhang fehlt: a.pdf"},
        // trailing separators and "." components are no part of the name
        {"/spool/abc/", "anhang fehlt: abc"},
        {"/spool/abc//.", "anhang fehlt: abc"},
        // a path ending in "..", a root and an empty path name no file
        {"..", "anhang fehlt: .."},
        {"/spool/abc/..", "anhang fehlt: /spool/abc/.."},
        {"/", "anhang fehlt: /"},
        {".", "anhang fehlt: ."},
        {"", "anhang fehlt: "},
    };
    for (const Case& c : cases) EXPECT_EQ(missing_attachment_note(c.path), c.note) << c.path;
}

// The note goes to the cloud: of a Windows path it carries the file's name only, never the folders
// (with the user's own) before it. On Linux "\\" is part of a name and stays.
TEST(UploadNotes, NoteCutsThePathAtThisSystemsSeparators) {
#ifdef _WIN32
    EXPECT_EQ(missing_attachment_note("C:\\Users\\Praxis\\AppData\\spool\\abc\\befund.pdf"),
              "anhang fehlt: befund.pdf");
    // Both kinds of slash separate here, and the trailing one is dropped, which leaves "abc" as
    // the name.
    EXPECT_EQ(missing_attachment_note("C:\\spool/abc\\"), "anhang fehlt: abc");
#else
    // The doubled backslash is a single character in the path, so the file name is a\b.pdf in full
    // and is not cut to b.pdf.
    EXPECT_EQ(missing_attachment_note("/spool/abc/a\\b.pdf"), "anhang fehlt: a\\b.pdf");
#endif
}
