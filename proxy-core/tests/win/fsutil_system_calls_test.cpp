// What fsutil's Windows form makes of the answers that Wine never gives: a share or FAT medium that
// refuses hard links (each of the errors Windows gives for it), a full disk (both of Windows' codes
// for it), and a move across volumes whose source could not be removed after the copy. The answers
// come through the seam of the Windows calls (proxy_core/fsutil/win/system_calls.hpp).
#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "proxy_core/fsutil/beneath.hpp"
#include "proxy_core/fsutil/exclusive_file.hpp"
#include "proxy_core/fsutil/move.hpp"
#include "proxy_core/fsutil/replace_file.hpp"
#include "proxy_core/fsutil/win/system_calls.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fsutil = proxy_core::fsutil;
namespace win = proxy_core::fsutil::win;
using test_support::names_in;
using test_support::read_file;
using test_support::write_file;

// The calls of a case, for the case only.
class Calls {
public:
    explicit Calls(win::SystemCalls calls) { win::set_system_calls(std::move(calls)); }
    ~Calls() { win::set_system_calls(win::system_calls()); }
    Calls(const Calls&) = delete;
    Calls& operator=(const Calls&) = delete;
};

win::SystemCalls refusing_links(DWORD error) {
    win::SystemCalls calls = win::system_calls();
    calls.create_hard_link = [error](const wchar_t*, const wchar_t*) {
        ::SetLastError(error);
        return FALSE;
    };
    return calls;
}

win::SystemCalls full_disk(DWORD error) {
    win::SystemCalls calls = win::system_calls();
    calls.write_file = [error](HANDLE, const void*, DWORD, DWORD* written) {
        *written = 0;
        ::SetLastError(error);
        return FALSE;
    };
    return calls;
}

TEST(WindowsCalls, EachWayAShareRefusesHardLinksGivesTheFileWholeAtItsName) {
    struct Case {
        const char* what;
        DWORD error;
    };
    for (const Case& c :
         {Case{"not supported (shares)", ERROR_NOT_SUPPORTED}, Case{"invalid function (FAT)", ERROR_INVALID_FUNCTION},
          Case{"access denied", ERROR_ACCESS_DENIED}, Case{"privilege not held", ERROR_PRIVILEGE_NOT_HELD},
          Case{"too many links", ERROR_TOO_MANY_LINKS}}) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir{"win-calls-links"};
        write_file(dir.path() / "taken", "alt");
        auto folder = fsutil::Folder::open(dir.path());
        ASSERT_TRUE(folder) << folder.error().display();
        Calls calls(refusing_links(c.error));
        auto made = folder->create_whole("EXPORT.GDT", ".tmp", "anfrage");
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_EQ(read_file(dir.path() / "EXPORT.GDT"), "anfrage");
        auto taken = folder->create_whole("taken", ".tmp", "neu");
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().code(), std::errc::file_exists);
        EXPECT_EQ(read_file(dir.path() / "taken"), "alt");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"EXPORT.GDT", "taken"}));
    }
}

TEST(WindowsCalls, BothCodesOfAFullDiskAreNoSpaceAndLeaveNothingBehind) {
    for (const DWORD error : {DWORD{ERROR_DISK_FULL}, DWORD{ERROR_HANDLE_DISK_FULL}}) {
        SCOPED_TRACE(error);
        test_support::TempDir dir{"win-calls-full"};
        write_file(dir.path() / "config.bin", "alt");
        auto folder = fsutil::Folder::open(dir.path());
        ASSERT_TRUE(folder);
        Calls calls(full_disk(error));
        const std::error_code no_space = std::make_error_code(std::errc::no_space_on_device);

        auto replaced = fsutil::replace_file(dir.path() / "config.bin", ".config.tmp", "neu");
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().code(), no_space);
        auto made = folder->create_whole("EXPORT.GDT", ".tmp", "anfrage");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().code(), no_space);
        auto written = fsutil::write_to_free_name(dir.path(), "R.GDT", "ergebnis");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code(), no_space);

        EXPECT_EQ(read_file(dir.path() / "config.bin"), "alt");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.bin"});
    }
}

// Windows moves to another volume by a copy and the removal of the source, and reports success also
// when the source could not be removed. Under Wine every folder lies on one volume; the seam answers
// the plain move as another volume does, and the copying one as Windows does.
win::SystemCalls other_volume() {
    win::SystemCalls calls = win::system_calls();
    calls.move_file = [sys = calls.move_file](const wchar_t* from, const wchar_t* to, DWORD flags) {
        if ((flags & MOVEFILE_COPY_ALLOWED) == 0) {
            ::SetLastError(ERROR_NOT_SAME_DEVICE);
            return FALSE;
        }
        if (!::CopyFileW(from, to, TRUE)) return FALSE;
        ::DeleteFileW(from);  // refused while another program holds the file: still "moved"
        return TRUE;
    };
    return calls;
}

TEST(WindowsCalls, AMoveToAnotherVolumeWhoseSourceStaysIsRefusedAndLeavesNoCopy) {
    test_support::TempDir dir{"win-calls-volume"};
    fs::create_directories(dir.path() / "archiv");
    write_file(dir.path() / "R.GDT", "ergebnis");
    Calls calls(other_volume());

    {
        // Another program holds the file without letting it be removed.
        HANDLE held = ::CreateFileW((dir.path() / "R.GDT").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        auto moved = fsutil::rename_no_replace(dir.path() / "R.GDT", dir.path() / "archiv" / "R.GDT");
        ::CloseHandle(held);
        ASSERT_FALSE(moved);
        EXPECT_EQ(read_file(dir.path() / "R.GDT"), "ergebnis");
        EXPECT_EQ(names_in(dir.path() / "archiv"), std::vector<std::string>{});
    }
    auto moved = fsutil::rename_no_replace(dir.path() / "R.GDT", dir.path() / "archiv" / "R.GDT");
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(read_file(dir.path() / "archiv" / "R.GDT"), "ergebnis");
    EXPECT_FALSE(fs::exists(dir.path() / "R.GDT"));
    // Never over a file that is there.
    write_file(dir.path() / "R.GDT", "neu");
    auto clash = fsutil::rename_no_replace(dir.path() / "R.GDT", dir.path() / "archiv" / "R.GDT");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().code(), std::errc::file_exists);
    EXPECT_EQ(read_file(dir.path() / "archiv" / "R.GDT"), "ergebnis");
}

}  // namespace
