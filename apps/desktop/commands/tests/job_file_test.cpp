// The device file of a job, re-created for viewing in the user's private directory, through the
// dispatcher on seeded queue databases. (What rests on POSIX modes and owners is in
// posix/job_file_posix_test.cpp.)
#include "job_fixture.hpp"
#include "velmor_daveziz_lib/app_core/jobs.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

namespace fs = std::filesystem;

using JobFile = JobFixture;

TEST_F(JobFile, WritesExactlyTheBytesTheCloudSent) {
    struct Case {
        std::string file_fields;  // the file's fields before its content
        std::string job_id;       // as the page sends it
        std::string written;      // beneath the job's folder
    };
    const std::vector<Case> cases{
        {"", id(1), "EXPORT.GDT"},
        {R"("filename":"BEFUND.GDT",)", "{00000000-0000-4000-8000-000000000002}", "BEFUND.GDT"},
        {R"("filename":"sub\\A.GDT",)", "00000000000040008000000000000003", "sub/A.GDT"},
        {R"("filename":"./b.gdt",)", id(4), "b.gdt"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        seed(job(id(static_cast<int>(i) + 1), content_payload(cases[i].file_fields), "received", 1));
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.written);
        EXPECT_EQ(ok("reveal_job_file", {{"jobId", c.job_id}}), nullptr);
        const fs::path job_dir = job_files() / id(static_cast<int>(i) + 1);
        const fs::path file = job_dir / c.written;
        EXPECT_EQ(test_support::read_file(file), kContent);
        if (test_support::kModeBits) {
            EXPECT_EQ(mode_of(file), 0600u);
            EXPECT_EQ(mode_of(job_dir), 0700u);
        }
        ASSERT_FALSE(opener.revealed.empty());
        EXPECT_EQ(opener.revealed.back(), fs::canonical(file));
    }
    if (test_support::kModeBits) {
        EXPECT_EQ(mode_of(job_files()), 0700u);
    }
    EXPECT_TRUE(opener.urls.empty());

    // A second call replaces the file; a link planted in its place is replaced, not written through.
    const fs::path file = job_files() / id(1) / "EXPORT.GDT";
    const fs::path victim = dir / "victim.txt";
    test_support::write_file(victim, "unberührt");
    fs::remove(file);
    const bool linked = test_support::symlinks_supported();
    if (linked) test_support::create_symlink(victim, file);
    seed("UPDATE jobs SET payload_json = '" + gdt_payload(R"("content_base64":"bmV1DQo=","byte_size":5)") +
         "' WHERE uuid = '" + id(1) + "';");
    EXPECT_EQ(ok("reveal_job_file", {{"jobId", id(1)}}), nullptr);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(test_support::read_file(file), "neu\r\n");
    EXPECT_EQ(test_support::read_file(victim), "unberührt");
    // Only the file itself: no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // The file is written before the file manager is asked; its refusal is the answer.
    opener.fail = platform::PlatformError(platform::PlatformError::Reveal, "kein Dateimanager");
    EXPECT_EQ(fails("reveal_job_file", {{"jobId", id(4)}}),
              "Datei konnte nicht im Dateimanager gezeigt werden: kein Dateimanager");
}

TEST_F(JobFile, RefusalsWriteNothing) {
    const auto file = [](std::string_view fields) { return gdt_payload(fields); };
    struct Case {
        std::optional<std::string> payload;  // none: no such job
        std::string job_id;
        std::string text;
    };
    const std::string corrupt = "Die Datei dieses Auftrags ist beschädigt";
    const std::string no_file = "Dieser Auftrag enthält keine Gerätedatei";
    const std::vector<Case> cases{
        {std::nullopt, "kein-uuid", "Ungültige Auftrags-ID"},
        {std::nullopt, id(1) + " ", "Ungültige Auftrags-ID"},
        {std::nullopt, id(1), "Auftrag nicht gefunden"},
        {"nicht lesbar", id(2), "Der Auftrag ist nicht lesbar"},
        {exam_payload("Muster", "Eva"), id(3), no_file},
        {"{}", id(4), no_file},
        {R"({"type":"invalid","reason":"x"})", id(5), no_file},
        {file(R"("content_base64":"bmV1DQo","byte_size":5)"), id(6), corrupt},      // no padding
        {file(R"("content_base64":"bmV1DQo=","byte_size":6)"), id(7), corrupt},     // count differs
        {file(R"("filename":"../x.gdt","content_base64":"bmV1DQo=","byte_size":5)"), id(8), corrupt},
        {file(R"("filename":"/etc/x.gdt","content_base64":"bmV1DQo=","byte_size":5)"), id(9), corrupt},
        {file(R"("filename":"C:\\x.gdt","content_base64":"bmV1DQo=","byte_size":5)"), id(10), corrupt},
        {file(R"("filename":"sub\\..\\..\\x.gdt","content_base64":"bmV1DQo=","byte_size":5)"), id(11), corrupt},
        {file(R"("filename":".","content_base64":"bmV1DQo=","byte_size":5)"), id(12), corrupt},  // names no file
    };
    seed("");
    for (const Case& c : cases) {
        if (c.payload) seed(job(c.job_id, *c.payload, "received", 1));
    }
    for (const Case& c : cases) EXPECT_EQ(fails("reveal_job_file", {{"jobId", c.job_id}}), c.text) << c.job_id;
    // A row the queue cannot read is its error, not "not found".
    seed(job(id(20), content_payload(), "verschollen", 1));
    EXPECT_TRUE(fails("reveal_job_file", {{"jobId", id(20)}}).starts_with("Korrupter Datenbank-Wert: "));

    EXPECT_FALSE(fs::exists(job_files()));
    EXPECT_TRUE(opener.revealed.empty());
    EXPECT_TRUE(codes().empty());  // viewing records nothing
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
