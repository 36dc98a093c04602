// The watcher's listing and probe against what only POSIX systems have: named pipes, flock and
// open-file-description locks.
#include "proxy_core/watcher/probe.hpp"
#include "proxy_core/watcher/watcher.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace proxy_core::watcher;
namespace fs = std::filesystem;

// Sets up named pipes and locked files in a temporary folder and checks that the listing leaves
// out a pipe whose name matches the pattern, and that the exclusive probe fails while another open
// description holds a lock. The probe must pass again once that description is closed.
TEST(WatcherList, ANamedPipeIsNoCandidate) {
    test_support::TempDir dir("watcher-list");
    test_support::write_file(dir / "a.gdt", "x");
    ASSERT_EQ(::mkfifo((dir / "g.gdt").c_str(), 0600), 0);
    EXPECT_EQ(list_files(fs::directory_iterator(dir.path()), {"*.gdt"}), (std::vector<fs::path>{dir / "a.gdt"}));
}

// Each kind of "someone else still has it" makes the probe fail; a plain closed file passes.
TEST(WatcherProbe, FailsWhileAnotherDescriptionLocksTheFile) {
    test_support::TempDir dir("watcher-probe");
    const auto file = dir / "r.gdt";
    test_support::write_file(file, "8000 6310");
    EXPECT_TRUE(open_exclusive(file).has_value());

    struct Case {
        const char* what;
        int (*lock)(int fd);
    };
    const std::vector<Case> cases{
        {"exclusive flock", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }},
        {"shared flock", [](int fd) { return ::flock(fd, LOCK_SH | LOCK_NB); }},
        {"POSIX write lock on a range",
         [](int fd) {
             // The braces zero l_pid, which F_OFD_SETLK requires to be 0.
             struct flock l {};
             l.l_type = F_WRLCK;
             l.l_whence = SEEK_SET;
             // Locks bytes 2 to 4 of the nine in "8000 6310": a lock on part of the file must be
             // noticed too.
             l.l_start = 2;
             l.l_len = 3;
             return ::fcntl(fd, F_OFD_SETLK, &l);
         }},
    };
    for (const auto& tc : cases) {
        // These locks belong to the open description and not to the process, so the probe meets
        // them although it runs in the same process.
        const int fd = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(tc.lock(fd), 0) << tc.what;
        auto probe = open_exclusive(file);
        EXPECT_FALSE(probe.has_value()) << tc.what;
        if (!probe) {
            EXPECT_NE(probe.error().find("gesperrt"), std::string::npos) << probe.error();
        }
        ::close(fd);
        EXPECT_TRUE(open_exclusive(file).has_value()) << tc.what << ": free again after the writer closed";
    }
}

// A plain blocking open for reading would wait for a writer, and none ever comes here; the probe
// has to return with an error text.
TEST(WatcherProbe, RefusesANamedPipe) {
    test_support::TempDir dir("watcher-probe");
    ASSERT_EQ(::mkfifo((dir / "p.gdt").c_str(), 0600), 0);
    auto probe = open_exclusive(dir / "p.gdt");
    EXPECT_FALSE(probe.has_value());
    if (!probe) {
        EXPECT_FALSE(probe.error().empty());
    }
}

}  // namespace
