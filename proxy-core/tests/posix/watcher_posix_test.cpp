// The watcher with files that another program holds through POSIX locks: flock and
// open-file-description locks; and with names that only POSIX systems allow.
#include "watcher_test_util.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace watcher_test;

// An open description of the file with `lock` taken on it; closing it lets go.
Hold locked_with(int (*lock)(int fd), int flags = O_RDWR) {
    return [lock, flags](const fs::path& file) -> std::function<void()> {
        const int fd = ::open(file.c_str(), flags);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(lock(fd), 0);
        return [fd] { ::close(fd); };
    };
}

int exclusive_flock(int fd) { return ::flock(fd, LOCK_EX); }
int shared_flock(int fd) { return ::flock(fd, LOCK_SH); }
int ofd_write_lock(int fd) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &l);
}

TEST_F(WatcherTest, FileThatStaysLockedGoesToFehlgeschlagenPastTheHeldLimit) {
    held_file_goes_to_failed_past_the_held_limit("gesperrt.gdt", false, locked_with(exclusive_flock));
}

TEST_F(WatcherTest, FileUnderAnOfdLockGoesToAFreeNameInFehlgeschlagen) {
    held_file_goes_to_failed_past_the_held_limit("belegt.gdt", true, locked_with(ofd_write_lock));
}

TEST_F(WatcherTest, FailedMoveIsWarnedReportedWithoutTargetAndOfferedAgain) {
    failed_move_is_warned_and_offered_again(locked_with(shared_flock, O_RDONLY));
}

// A held file is waited for: probed period after period, never given up within the limit, and
// offered once it is free.
TEST_F(WatcherTest, FileHeldForAWhileIsOfferedOnceFree) {
    const auto file = dir / "gehalten.gdt";
    test_support::write_file(file, "8000 6310");
    auto release = locked_with(exclusive_flock)(file);
    auto w = start_watcher();
    wait_for_polls(rec->polls.load() + 12);
    EXPECT_FALSE(next_event(w, 0ms).has_value());
    EXPECT_GE(logged(log::Level::Debug, "Datei wird von einem anderen Programm gehalten: ").size(), 5u);
    EXPECT_TRUE(fs::exists(file));
    release();
    auto event = next_event(w);
    ASSERT_TRUE(event.has_value());
    ASSERT_TRUE(event->is_ready());
    EXPECT_EQ(event->ready()->path, file);
    stop_and_join(w);
}

// Names come from the device: a control character in one cannot start a line of its own.
// Paths are shown plainly; a file name cannot forge a line of the log file, whose writer escapes
// the control characters of every message (see the log format tests).
TEST_F(WatcherTest, FileNamesInLogLinesArePlain) {
    const auto file = dir / "a\nWARN gefälscht\".gdt";
    test_support::write_file(file, "x");
    auto w = start_watcher();
    auto event = next_event(w);
    ASSERT_TRUE(event && event->is_ready());
    const auto lines = logged(log::Level::Debug, "Ready: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Ready: " + file.string());
    stop_and_join(w);
}

}  // namespace
