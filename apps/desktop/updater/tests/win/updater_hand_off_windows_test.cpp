// The installer hand-off of Windows with real processes: this test program started again as the
// program that installs (the child test below, which skips itself without its variable), handing
// a stand-in installer to Windows and ending; the stand-in writes down how it was started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "test_support/child_process.hpp"
#include "test_support/platform.hpp"
#include "update_fixture.hpp"
#include "velmor_daveziz_lib/updater/installer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmor_daveziz_lib::updater;
using test_support::read_file;
using test_support::write_file;

constexpr const char* kDirVariable = "VELMOR_HAND_OFF_DIR";
constexpr const char* kChildTest = "HandOffChild.Installs";
constexpr int kInstallReturned = 3;

// What the child finds in its folder: the key setting, the signature file and where the stand-in
// records its start.
struct Folder {
    fs::path dir;
    fs::path key() const { return dir / "key.txt"; }
    fs::path signature() const { return dir / "package.minisig"; }
    fs::path record() const { return dir / "started.txt"; }
    fs::path ended() const { return dir / "ended.txt"; }
    fs::path program() const { return dir / "Velmor Daveziz" / "velmor-daveziz.exe"; }
    fs::path updates() const { return dir / "updates"; }
};

std::string stand_in() { return read_file(VELMOR_STAND_IN_INSTALLER); }

TEST(HandOffChild, Installs) {
    const char* dir = std::getenv(kDirVariable);
    if (dir == nullptr) GTEST_SKIP() << "only as the child of the hand-off tests";
    const Folder f{dir};
    InstallerHandOff installer(f.updates(), f.program(), read_file(f.key()),
                               [&] { write_file(f.ended(), "exit handling ran"); });
    const auto installed = installer.install({"1.2.0", stand_in(), read_file(f.signature())});
    // Only a failure returns.
    write_file(f.dir / "error.txt", installed ? "returned success" : installed.error());
    std::_Exit(kInstallReturned);
}

TEST(UpdaterHandOffWindows, TheVerifiedInstallerIsStartedAndTheProgramEnds) {
    const test_support::TempDir dir;
    const Folder f{dir.path()};
    const update_test::TestKey key;
    const std::string package = stand_in();
    write_file(f.key(), key.setting());
    write_file(f.signature(), key.sign(package));
    fs::create_directories(f.updates());

    const auto ended =
        test_support::run_program(test_support::this_program(), {std::string("--gtest_filter=") + kChildTest},
                                  {.variables = {{kDirVariable, test_support::utf8(f.dir)},
                                                 {"VELMOR_STAND_IN_RECORD", test_support::utf8(f.record())}},
                                   .quiet_stdout = true,
                                   .quiet_stderr = false,
                                   .limit = std::chrono::seconds(60)});
    ASSERT_TRUE(ended.exited_with(0)) << ended.how << "/" << ended.value << ": "
                                      << (fs::exists(f.dir / "error.txt") ? read_file(f.dir / "error.txt") : "");
    EXPECT_EQ(read_file(f.ended()), "exit handling ran");

    // The installer runs on after the program ended; it writes its record once.
    const auto deadline = std::chrono::steady_clock::now() + update_test::kPatience;
    while (!fs::exists(f.record()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const fs::path written = f.updates() / "velmor-daveziz-1.2.0-setup.exe";
    EXPECT_EQ(read_file(f.record()),
              test_support::utf8(written) + "\n--update\n--start\n" + test_support::utf8(f.program()) + "\n");
    EXPECT_EQ(read_file(written), package);
}

TEST(UpdaterHandOffWindows, WhatIsRefusedOrDoesNotStartIsATextAndTheProgramRunsOn) {
    const test_support::TempDir dir;
    const Folder f{dir.path()};
    const update_test::TestKey key;
    fs::create_directories(f.updates());
    InstallerHandOff installer(f.updates(), f.program(), key.setting(), [] { ADD_FAILURE() << "the program ended"; });

    const std::string package = stand_in();
    struct Case {
        const char* what;
        InstallRequest request;
        std::string text;
    };
    const std::string bad_signature = key.sign("anderes");
    const std::string good_signature = key.sign(package);
    const Case refused[] = {
        {"a signature of other bytes", {"1.2.0", package, bad_signature}, "Signatur des Updates stimmt nicht"},
        {"offered as another version",
         {"1.3.0", package, good_signature},
         "Das Update-Paket ist Version 1.2.0, angeboten als 1.3.0"},
    };
    for (const Case& c : refused) {
        const auto result = installer.install(c.request);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.text) << c.what;
        EXPECT_TRUE(fs::is_empty(f.updates())) << c.what;  // nothing written, nothing started
    }

    // Verified bytes that Windows does not run as a program: the start fails, the program goes on.
    const std::string not_a_program = update_test::program_package("1.2.0", "kein Programm");
    const auto failed = installer.install({"1.2.0", not_a_program, key.sign(not_a_program)});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Das Installationsprogramm konnte nicht gestartet werden: "))
        << failed.error();
    EXPECT_EQ(read_file(installer.installer_path("1.2.0")), not_a_program);
}

}  // namespace
