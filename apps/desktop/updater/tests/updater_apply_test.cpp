// The decision on a staged update at start, and the installer hand-off.
#include <gtest/gtest.h>

#include "test_support/platform.hpp"
#include "update_fixture.hpp"
#include "velmor_daveziz_lib/updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmor_daveziz_lib::updater;
using test_support::read_file;
using test_support::write_file;
using update_test::Harness;
using update_test::UpdateServer;

// With nothing staged the decision ends before the endpoint is asked, and neither the log nor the
// status slot is touched.
TEST(UpdaterApply, NothingStagedMakesNoRequest) {
    Harness h;
    EXPECT_EQ(apply_staged_update(h.ctx), ApplyOutcome::NothingStaged);
    EXPECT_TRUE(h.server.requests().empty());
    EXPECT_TRUE(h.recorded().empty());
    EXPECT_EQ(h.status.get(), UpdateStatus{});
}

TEST(UpdaterApply, AStagedUpdateNotNewerIsDiscardedWithoutARequest) {
    // The harness runs 1.0.0. These are not newer for different reasons: equal, lower, a
    // pre-release of the running version, and a text that does not parse because of its "V".
    for (const char* version : {"1.0.0", "0.9.9", "1.0.0-rc.1", "V1.1.0"}) {
        Harness h;
        h.stage(version, "paket");
        EXPECT_EQ(apply_staged_update(h.ctx), ApplyOutcome::NothingStaged) << version;
        EXPECT_FALSE(fs::exists(updates_dir(h.dir.path()))) << version;
        // The whole list is compared, so a second activity would fail the test too. The unparsable
        // version gets the same message as the older ones.
        EXPECT_EQ(h.recorded(),
                  std::vector<std::string>{"update_staged_discarded: Abgelegtes Update " + std::string(version) +
                                           " wird verworfen: Version 1.0.0 läuft bereits"});
        EXPECT_TRUE(h.server.requests().empty()) << version;
        EXPECT_EQ(h.status.get(), UpdateStatus{}) << version;
    }
    // Newer by patch number, by a higher minor number despite the pre-release, and by build
    // metadata alone.
    for (const char* version : {"1.0.1", "1.1.0-beta.1", "1.0.0+2"}) {
        Harness h;
        h.stage(version, "paket");
        EXPECT_TRUE(staged_update_if_newer(h.ctx)) << version;
        EXPECT_TRUE(h.recorded().empty()) << version;
    }
}

TEST(UpdaterApply, NoAnswerKeepsTheStagedFiles) {
    // Two ways of getting no information: the endpoint answers 204 without a body, or it stays
    // silent until the time limit.
    for (const bool silent : {false, true}) {
        Harness h;
        h.stage("1.2.0", "paket");
        if (silent) {
            // The endpoint takes the request and never answers within the start's limit.
            h.ctx.settings.start_check_timeout = std::chrono::milliseconds(300);
            // The request is still received and then waits at the gate, so the client runs into
            // its 300 ms limit and not into a refused connection.
            h.server.hold();
        } else {
            h.server.answer(UpdateServer::manifest_path("stable"), {204, ""});
        }
        EXPECT_EQ(apply_staged_update(h.ctx), ApplyOutcome::Kept);
        // Lets the held request finish once the outcome is known; in the 204 case nothing was
        // held.
        h.server.release();
        EXPECT_EQ(h.recorded(),
                  std::vector<std::string>{
                      "update_apply_skipped: Abgelegtes Update 1.2.0 bleibt liegen: der Endpunkt gibt keine Auskunft"});
        // The update stays on offer to the user: Ready with its version and no message, although
        // this start did not install it.
        EXPECT_EQ(h.status.get(), (UpdateStatus{UpdateState::Ready, "1.2.0", std::nullopt}));
        EXPECT_TRUE(read_staged(h.dir.path()));
        EXPECT_TRUE(h.installer.calls().empty());
    }
}

TEST(UpdaterApply, AnotherVersionOnOfferDiscardsTheStagedOne) {
    Harness h;
    h.stage("1.2.0", "paket");
    // The new offer is complete and correctly signed, so the staged 1.2.0 is dropped just because
    // the version differs.
    h.server.offer("stable", "1.3.0", "neu", h.key.sign("neu"));
    EXPECT_EQ(apply_staged_update(h.ctx), ApplyOutcome::Discarded);
    EXPECT_FALSE(fs::exists(updates_dir(h.dir.path())));
    EXPECT_EQ(h.recorded(),
              std::vector<std::string>{"update_staged_discarded: Abgelegtes Update 1.2.0 wird nicht mehr angeboten"});
    // The status already names the version found in the manifest, while its package is still to be
    // fetched.
    EXPECT_EQ(h.status.get(), (UpdateStatus{UpdateState::Available, "1.3.0", std::nullopt}));
    EXPECT_EQ(h.server.requests().size(), 1u);  // nothing downloaded here
}

TEST(UpdaterApply, AsksTheStagedRecordsChannel) {
    Harness h;
    // The channel is written into the staged record here; the harness sets none in its settings,
    // so "beta" in the request can come from the record alone.
    h.stage("1.2.0", "paket", false, "beta");
    h.server.answer(UpdateServer::manifest_path("beta"), {204, ""});
    apply_staged_update(h.ctx);
    // An additional request to the stable manifest would make this list longer and fail the test.
    EXPECT_EQ(h.server.requests(), std::vector<std::string>{UpdateServer::manifest_path("beta")});
}

TEST(UpdaterApply, InstallsTheVerifiedPackageAndRestarts) {
    Harness h;
    const std::string signature = h.key.sign("paket-1.2.0");
    // The record starts with install_failed set to true: an earlier failure does not keep a
    // version from being installed while it is still offered.
    ASSERT_TRUE(stage_update(h.dir.path(), {"1.2.0", "stable", 5, true}, "paket-1.2.0", signature));
    h.server.offer("stable", "1.2.0", "paket-1.2.0", signature);
    EXPECT_EQ(apply_staged_update(h.ctx), ApplyOutcome::Restarting);
    ASSERT_EQ(h.installer.calls().size(), 1u);
    EXPECT_EQ(h.installer.calls()[0].version, "1.2.0");
    EXPECT_EQ(h.installer.calls()[0].package, "paket-1.2.0");
    // The installer gets the signature along with the bytes, as it verifies the package itself
    // before writing.
    EXPECT_EQ(h.installer.calls()[0].signature, signature);
    EXPECT_EQ(h.restarts.load(), 1);
    // The staged files are gone after a successful installation, so the next start does not find
    // the same update again.
    EXPECT_FALSE(fs::exists(updates_dir(h.dir.path())));
}

TEST(UpdaterApply, ATornOrSwappedPackageIsNeverInstalled) {
    struct Case {
        const char* name;
        // Gets the data directory and spoils one of the staged files in it.
        std::function<void(const fs::path& data)> damage;
        std::string reason;  // the message's detail begins with this
    };
    const Case cases[] = {
        {"torn", [](const fs::path& d) { write_file(staged_bin_path(d), "paket-1."); },
         "Signatur des Updates stimmt nicht"},
        {"swapped", [](const fs::path& d) { write_file(staged_bin_path(d), "boeses paket"); },
         "Signatur des Updates stimmt nicht"},
        {"signature gone", [](const fs::path& d) { fs::remove(staged_signature_path(d)); },
         "Datei oder Verzeichnis nicht gefunden"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.stage("1.2.0", "paket-1.2.0");
        // The endpoint offers the same version with a good package and signature, so the refusal
        // can come only from the damaged files on disk.
        h.server.offer("stable", "1.2.0", "paket-1.2.0", h.key.sign("paket-1.2.0"));
        // Taken before the damage, to show below that the record is left byte for byte as it was.
        const std::string before = read_file(staged_json_path(h.dir.path()));
        c.damage(h.dir.path());
        const auto outcome = apply_staged_update(h.ctx);
        EXPECT_TRUE(h.installer.calls().empty()) << c.name;
        EXPECT_EQ(h.restarts.load(), 0) << c.name;
        // Unreadable and not InstallFailed: the package was refused before the installer was
        // called.
        EXPECT_EQ(outcome, ApplyOutcome::Unreadable) << c.name;
        // Compared as a beginning only, since more detail may follow the reason.
        const std::string prefix = "Abgelegtes Update 1.2.0 ist nicht lesbar: " + c.reason;
        const auto status = h.status.get();
        EXPECT_EQ(status.state, UpdateState::Failed) << c.name;
        EXPECT_EQ(status.version, "1.2.0") << c.name;
        EXPECT_TRUE(status.message && status.message->starts_with(prefix))
            << c.name << ": " << status.message.value_or("");
        ASSERT_EQ(h.recorded().size(), 1u) << c.name;
        // The log entry and the status carry the same message, with the code in front in the log.
        EXPECT_EQ(h.recorded()[0], "update_install_failed: " + status.message.value_or("")) << c.name;
        // The files stay and install_failed is not set: a later check fetches the package again.
        EXPECT_EQ(read_file(staged_json_path(h.dir.path())), before) << c.name;
    }
}

TEST(UpdaterApply, AFailedInstallationIsMarked) {
    Harness h;
    h.stage("1.2.0", "paket");
    h.server.offer("stable", "1.2.0", "paket", h.key.sign("paket"));
    // The recording installer now answers with this error text, which must turn up unchanged at
    // the end of the message.
    h.installer.fail_with("Datenträger voll");
    EXPECT_EQ(apply_staged_update(h.ctx), ApplyOutcome::InstallFailed);
    const std::string message = "Update 1.2.0 konnte nicht eingespielt werden: Datenträger voll";
    EXPECT_EQ(h.recorded(), std::vector<std::string>{"update_install_failed: " + message});
    EXPECT_EQ(h.status.get(), (UpdateStatus{UpdateState::Failed, "1.2.0", message}));
    // Just the last field has changed, from false to true; version, channel and the 5 are what
    // stage wrote.
    EXPECT_EQ(read_staged(h.dir.path()), (StagedUpdate{"1.2.0", "stable", 5, true}));
    EXPECT_EQ(h.restarts.load(), 0);

    // The next start tries again while the endpoint offers exactly this version.
    h.installer.fail_with(std::nullopt);
    EXPECT_EQ(apply_staged_update(h.ctx), ApplyOutcome::Restarting);
    // Two, because the recording installer also counts the call that failed.
    EXPECT_EQ(h.installer.calls().size(), 2u);
}

TEST(UpdaterInstaller, ReplacesTheProgramFileWithTheVerifiedPackage) {
    const test_support::TempDir dir;
    const update_test::TestKey key;
    const fs::path program = dir / "velmor-daveziz";
    write_file(program, "altes programm");
    ProgramFileInstaller installer(program, key.setting());

    const std::string package = update_test::program_package("1.2.0", "neues programm");
    // A genuine signature of the right key, but over other bytes: the key alone is not enough, the
    // signature must fit this package.
    const auto refused = installer.install({"1.2.0", package, key.sign("anderes")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Signatur des Updates stimmt nicht");
    // A refused package must leave the old program in place, able to run.
    EXPECT_EQ(read_file(program), "altes programm");

    ASSERT_TRUE(installer.install({"1.2.0", package, key.sign(package)}));
    EXPECT_EQ(read_file(program), package);
    if (test_support::kModeBits) {
        // The new file must be executable by its owner, or the program could not be started after
        // the update; checked just where the platform has mode bits.
        EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
    }
    // One entry is left in the directory, the program itself, so no temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(UpdaterInstaller, AnUnwritableDirectoryIsAnErrorText) {
    const test_support::TempDir dir;
    const update_test::TestKey key;
    // The folder "fehlt" is not created, so writing fails although signature and version are in
    // order.
    ProgramFileInstaller installer(dir / "fehlt" / "velmor-daveziz", key.setting());
    const std::string package = update_test::program_package("1.2.0");
    const auto result = installer.install({"1.2.0", package, key.sign(package)});
    ASSERT_FALSE(result);
    // The part after the colon comes from the failed file operation, so just the beginning is
    // fixed.
    EXPECT_TRUE(result.error().starts_with("Programmdatei konnte nicht ersetzt werden: ")) << result.error();
}

TEST(UpdaterInstaller, APackageThatIsAnotherVersionThanOfferedIsRefused) {
    // Installed, such a package would find the offer newer than itself and be installed again at
    // every start.
    const test_support::TempDir dir;
    const update_test::TestKey key;
    const fs::path program = dir / "velmor-daveziz";
    write_file(program, "altes programm");
    ProgramFileInstaller installer(program, key.setting());
    struct Case {
        const char* name;
        std::string package;
        std::string offered;
        std::string error;
    };
    // The stated version must equal the offered one as text, build metadata included, and the
    // package must state exactly one. In the last case one of the two records matches the offer,
    // and the package is refused all the same.
    const Case cases[] = {
        {"only build metadata differs", update_test::program_package("1.0.0"), "1.0.0+2",
         "Das Update-Paket ist Version 1.0.0, angeboten als 1.0.0+2"},
        {"build metadata offered away", update_test::program_package("1.2.0+5"), "1.2.0",
         "Das Update-Paket ist Version 1.2.0+5, angeboten als 1.2.0"},
        {"no record", "neues programm", "1.2.0", "Das Update-Paket nennt keine eindeutige Programmversion"},
        {"two records", update_test::program_package("1.2.0") + update_test::program_package("1.1.0"), "1.2.0",
         "Das Update-Paket nennt keine eindeutige Programmversion"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(installer.check_package(c.offered, c.package), std::unexpected(c.error)) << c.name;
        // Each package is signed correctly here, so the signature check passes and install has to
        // give the same error as check_package.
        EXPECT_EQ(installer.install({c.offered, c.package, key.sign(c.package)}), std::unexpected(c.error)) << c.name;
        EXPECT_EQ(read_file(program), "altes programm") << c.name;
    }
    // The counterpart: the same build metadata on both sides is accepted.
    EXPECT_TRUE(installer.check_package("1.0.0+2", update_test::program_package("1.0.0+2")));
}

TEST(UpdaterInstaller, AStagedPackageOfAnotherVersionIsNotInstalledAtStart) {
    Harness h;
    const test_support::TempDir dir;
    const fs::path program = dir / "velmor-daveziz";
    write_file(program, "altes programm");
    ProgramFileInstaller installer(program, h.key.setting());
    // The real installer takes the place of the recording one, with the harness's own key, so that
    // the staged signature verifies.
    const auto ctx = h.with_installer(installer);
    const std::string package = update_test::program_package("1.0.0");
    // 1.0.0+2 ranks above the running 1.0.0, so the staged update passes the check for a newer
    // version and reaches the installer, which finds 1.0.0 in the package.
    h.stage("1.0.0+2", package);
    h.server.offer("stable", "1.0.0+2", package, h.key.sign(package));
    EXPECT_EQ(apply_staged_update(ctx), ApplyOutcome::InstallFailed);
    EXPECT_EQ(read_file(program), "altes programm");
    // Without a restart the old program goes on running, and a wrongly labelled package cannot
    // cause a chain of restarts.
    EXPECT_EQ(h.restarts.load(), 0);
    // The record is still there and marked, as after other failed installations.
    EXPECT_TRUE(read_staged(h.dir.path())->install_failed);
    EXPECT_EQ(h.status.get(),
              (UpdateStatus{UpdateState::Failed, "1.0.0+2",
                            "Update 1.0.0+2 konnte nicht eingespielt werden: Das Update-Paket ist Version 1.0.0, "
                            "angeboten als 1.0.0+2"}));
}

}  // namespace
