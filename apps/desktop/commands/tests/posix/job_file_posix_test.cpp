// The device file of a job where only POSIX systems decide by modes, owners and absolute paths
// beginning with "/": the private directory's checks and the choice of the runtime directory.
#include <unistd.h>

#include "job_fixture.hpp"
#include "velmor_daveziz_lib/app_core/jobs.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

namespace fs = std::filesystem;

using JobFile = JobFixture;

// The refusal texts name a path in double quotes, so expected messages are built with the same
// form.
std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// Each case plants one obstacle, asks for the job's file and compares the whole refusal text. It
// then checks that nothing landed in `elsewhere` and that the opener was not called.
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
    // The mode is set in a second step because the umask cuts the rights a new directory gets;
    // only chmod makes 0755 or 0770 exact.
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
             // With 0700 already in place, the owner is the only thing left to refuse.
             private_dir(0700);
             ASSERT_EQ(::chown(job_files().c_str(), 65534, 65534), 0);
         },
         cannot + quoted(job_files()) + " gehört einem anderen Benutzer", true},
        {"a link in the job's folder",
         [&] {
             // The private directory itself passes here, so the check has to reach the job's
             // folder one level below.
             private_dir(0700);
             fs::create_directory_symlink(elsewhere, job_dir);
         },
         cannot + quoted(job_dir) + " ist ein symbolischer Link"},
        {"a folder where the file goes",
         [&] {
             private_dir(0700);
             // Both directories end up private, so the call gets past their checks and fails only
             // when it writes the file.
             fs::create_directories(job_dir / "EXPORT.GDT");
             ::chmod(job_dir.c_str(), 0700);
         },
         "Die Datei konnte nicht geschrieben werden: Ist ein Verzeichnis"},
    };
    seed(job(id(1), content_payload(), "received", 1));
    // The link's target is a private directory of the same user. Code that followed the link would
    // find nothing to object to, so only a check of the link itself can refuse it.
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can hand a directory to another user
        c.prepare();
        EXPECT_EQ(fails("reveal_job_file", {{"jobId", id(1)}}), c.text);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(opener.revealed.empty());
        // Where a link was planted, this removes the link and leaves its target, so `elsewhere`
        // serves the next case too.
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

    // Only an absolute runtime directory counts. Unset, empty and relative values all fall back to
    // the data directory: "run/user/1000" lacks the leading slash and gives
    // "/daten/velmor-daveziz".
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
