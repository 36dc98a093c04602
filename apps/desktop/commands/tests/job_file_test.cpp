// The device file of a job, re-created for viewing in the user's private directory, through the
// dispatcher on seeded queue databases.
#include <unistd.h>

#include "job_fixture.hpp"
#include "velmor_daveziz_lib/app_core/jobs.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

namespace fs = std::filesystem;

using JobFile = JobFixture;

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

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
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(mode_of(job_dir), 0700u);
        ASSERT_FALSE(opener.revealed.empty());
        EXPECT_EQ(opener.revealed.back(), fs::canonical(file));
    }
    EXPECT_EQ(mode_of(job_files()), 0700u);
    EXPECT_TRUE(opener.urls.empty());

    // A second call replaces the file; a link planted in its place is replaced, not written through.
    const fs::path file = job_files() / id(1) / "EXPORT.GDT";
    const fs::path victim = dir / "victim.txt";
    test_support::write_file(victim, "unberührt");
    fs::remove(file);
    fs::create_symlink(victim, file);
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

TEST_F(JobFile, ThePrivateDirectoryMustBeTheUsersAlone) {
    const std::string cannot = "Das Verzeichnis konnte nicht angelegt werden: ";
    const fs::path elsewhere = dir / "elsewhere";
    const fs::path job_dir = job_files() / id(1);
    struct Case {
        std::string what;
        std::function<void()> prepare;
        std::string text;
        bool needs_root = false;
    };
    const auto private_dir = [&](unsigned mode) {
        fs::create_directory(job_files());
        ::chmod(job_files().c_str(), mode);
    };
    const std::vector<Case> cases{
        {"a link in its place", [&] { fs::create_directory_symlink(elsewhere, job_files()); },
         cannot + quoted(job_files()) + " ist ein symbolischer Link"},
        {"open to others", [&] { private_dir(0755); },
         cannot + quoted(job_files()) + " ist auch für andere Benutzer zugänglich (Rechte 0755)"},
        {"open to the group", [&] { private_dir(0770); },
         cannot + quoted(job_files()) + " ist auch für andere Benutzer zugänglich (Rechte 0770)"},
        {"a file in its place", [&] { test_support::write_file(job_files(), "x"); },
         cannot + quoted(job_files()) + " ist kein Verzeichnis"},
        {"another user's",
         [&] {
             private_dir(0700);
             ASSERT_EQ(::chown(job_files().c_str(), 65534, 65534), 0);
         },
         cannot + quoted(job_files()) + " gehört einem anderen Benutzer", true},
        {"a link in the job's folder",
         [&] {
             private_dir(0700);
             fs::create_directory_symlink(elsewhere, job_dir);
         },
         cannot + quoted(job_dir) + " ist ein symbolischer Link"},
        {"a folder where the file goes",
         [&] {
             private_dir(0700);
             fs::create_directories(job_dir / "EXPORT.GDT");
             ::chmod(job_dir.c_str(), 0700);
         },
         "Die Datei konnte nicht geschrieben werden: Ist ein Verzeichnis"},
    };
    seed(job(id(1), content_payload(), "received", 1));
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can hand a directory to another user
        c.prepare();
        EXPECT_EQ(fails("reveal_job_file", {{"jobId", id(1)}}), c.text);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(opener.revealed.empty());
        fs::remove_all(job_files());
    }
    // Wider rights are refused, not repaired: the user decides about a directory of theirs.
    private_dir(0755);
    EXPECT_TRUE(fails("reveal_job_file", {{"jobId", id(1)}}).ends_with("(Rechte 0755)"));
    EXPECT_EQ(mode_of(job_files()), 0755u);
}

TEST_F(JobFile, WithoutRuntimeDirectoryTheDataDirectoryHoldsThem) {
    ::unsetenv("XDG_RUNTIME_DIR");
    seed(job(id(1), content_payload(), "received", 1));
    EXPECT_EQ(ok("reveal_job_file", {{"jobId", id(1)}}), nullptr);
    const fs::path base = state->data_dir / "velmor-daveziz";
    EXPECT_EQ(test_support::read_file(base / id(1) / "EXPORT.GDT"), kContent);
    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_FALSE(fs::exists(job_files()));

    struct Case {
        std::optional<std::string> runtime;
        fs::path expected;
    };
    for (const Case& c : std::vector<Case>{{"/run/user/1000", "/run/user/1000/velmor-daveziz"},
                                           {std::nullopt, "/daten/velmor-daveziz"},
                                           {"", "/daten/velmor-daveziz"},
                                           {"run/user/1000", "/daten/velmor-daveziz"}}) {
        EXPECT_EQ(app_core::job_files_dir(c.runtime, "/daten"), c.expected) << c.runtime.value_or("(unset)");
    }
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
