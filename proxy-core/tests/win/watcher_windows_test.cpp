// The watcher with files that another program holds open on Windows: a handle with a share mode
// that leaves the watcher out, or with a byte-range lock.
#include "watcher_test_util.hpp"

#include <windows.h>

namespace {

using namespace watcher_test;

// A handle on the file opened with `share` (and a lock on its first bytes when asked); closing it
// lets go.
Hold held_open(DWORD access, DWORD share, bool range_lock = false) {
    return [=](const fs::path& file) -> std::function<void()> {
        HANDLE h = ::CreateFileW(file.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        if (range_lock) {
            OVERLAPPED at{};
            EXPECT_TRUE(::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &at));
        }
        return [h] { ::CloseHandle(h); };
    };
}

// Shared for deletion and renames, so that the watcher can move the file aside while it is held.
constexpr DWORD kShareEverything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST_F(WatcherTest, FileThatAWriterKeepsOpenGoesToFehlgeschlagenPastTheHeldLimit) {
    held_file_goes_to_failed_past_the_held_limit("gesperrt.gdt", false, held_open(GENERIC_WRITE, kShareEverything));
}

TEST_F(WatcherTest, FileUnderARangeLockGoesToAFreeNameInFehlgeschlagen) {
    held_file_goes_to_failed_past_the_held_limit("belegt.gdt", true,
                                                 held_open(GENERIC_READ | GENERIC_WRITE, kShareEverything, true));
}

TEST_F(WatcherTest, FailedMoveIsWarnedReportedWithoutTargetAndOfferedAgain) {
    failed_move_is_warned_and_offered_again(held_open(GENERIC_READ, FILE_SHARE_READ));
}

}  // namespace
