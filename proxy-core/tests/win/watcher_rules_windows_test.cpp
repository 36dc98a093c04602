// The watcher's probe against Windows' forms of "someone else still has it": another handle open
// with any share mode, and a byte-range lock.
#include "proxy_core/watcher/probe.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

namespace {

using namespace proxy_core::watcher;

TEST(WatcherProbe, FailsWhileAnotherHandleHasTheFileOpen) {
    test_support::TempDir dir("watcher-probe");
    const auto file = dir / "r.gdt";
    test_support::write_file(file, "8000 6310");
    // The returned probe is a temporary that ends with this statement, so it no longer holds the
    // file when the cases below open it.
    EXPECT_TRUE(open_exclusive(file).has_value());

    struct Case {
        const char* what;
        DWORD access;
        DWORD share;
        bool range_lock;
    };
    // Windows checks sharing both ways: the access a new open asks for against the share modes of
    // the handles already there, and its own share mode against their access. So even a writer
    // that shares everything can make the probe fail.
    const std::vector<Case> cases{
        {"a writer that shares nothing", GENERIC_WRITE, 0, false},
        {"a writer that shares everything", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
         false},
        {"a reader that shares reading", GENERIC_READ, FILE_SHARE_READ, false},
        {"a byte-range lock", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    };
    for (const auto& tc : cases) {
        HANDLE h =
            ::CreateFileW(file.c_str(), tc.access, tc.share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << tc.what;
        if (tc.range_lock) {
            // LockFileEx takes the start of the range from the OVERLAPPED: offset 2 and length 3
            // lock bytes 2 to 4 of the nine written above. The rest of the file stays unlocked.
            OVERLAPPED at{};
            at.Offset = 2;
            ASSERT_TRUE(::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 3, 0, &at)) << tc.what;
        }
        auto probe = open_exclusive(file);
        EXPECT_FALSE(probe.has_value()) << tc.what;
        if (!probe) {
            EXPECT_NE(probe.error().find("gesperrt"), std::string::npos) << probe.error();
        }
        ::CloseHandle(h);
        EXPECT_TRUE(open_exclusive(file).has_value()) << tc.what << ": free again after the other closed";
    }
}

// The owner opens an offered file while the watcher may still hold its probe: reading works,
// writing and deleting stay refused, and a second probe still fails.
TEST(WatcherProbe, AHeldProbeLetsTheOwnerReadButNoOneWriteOrDelete) {
    test_support::TempDir dir("watcher-probe");
    const auto file = dir / "r.gdt";
    test_support::write_file(file, "8000 6310");
    // Kept in a named variable, the probe lasts until the end of the test, and every open below
    // meets it.
    auto held = open_exclusive(file);
    ASSERT_TRUE(held.has_value()) << held.error();

    HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << ::GetLastError();
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);

    // These opens share everything, so a refusal comes from what the held probe does not share,
    // not from their own share mode.
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    for (const DWORD access : {DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
        HANDLE other = ::CreateFileW(file.c_str(), access, all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(other, INVALID_HANDLE_VALUE) << access;
        if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
    }
    // Share modes count per handle, not per process, so a second probe from this same test is
    // refused too.
    EXPECT_FALSE(open_exclusive(file).has_value());
}

}  // namespace
