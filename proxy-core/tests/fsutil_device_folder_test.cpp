// The file operations on device folders, in a folder that refuses what shares and FAT media refuse:
// hard links, renames with RENAME_NOREPLACE and syncs of a directory (a FUSE file system on Linux;
// on Windows the seam of fsutil's Windows form, which refuses hard links and folder flushes, the
// no-replace move being the share's own).
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "proxy_core/fsutil/beneath.hpp"
#include "proxy_core/fsutil/read_file.hpp"
#include "proxy_core/fsutil/move.hpp"
#include "proxy_core/fsutil/write_ops.hpp"
#include "proxy_core/util/path_text.hpp"
#include "test_support/refusing_mount.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fsutil = proxy_core::fsutil;
using fsutil::Folder;
using test_support::read_file;
using test_support::RefusingMount;
using test_support::write_file;

using test_support::names_in;

std::uint64_t inode_of(const fs::path& p) {
    auto identity = fsutil::file_identity(p);
    EXPECT_TRUE(identity && *identity) << p;
    return identity && *identity ? (*identity)->inode : 0;
}

class DeviceFolder : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = RefusingMount::mount(dir / "mnt", dir / "backing");
        if (!m) GTEST_SKIP() << m.error();
        mount = std::move(*m);
        // The refusals are real: the fast paths cannot be what passes below.
        write_file(mnt() / "probe", "x");
#ifdef _WIN32
        const std::string probe = proxy_core::util::path_to_utf8(mnt() / "probe");
        const std::string probe2 = proxy_core::util::path_to_utf8(mnt() / "probe2");
        ASSERT_NE(fsutil::system_write_ops().link(-1, probe.c_str(), -1, probe2.c_str()), 0);
        EXPECT_EQ(errno, ENOTSUP);
#else
        ASSERT_NE(::link((mnt() / "probe").c_str(), (mnt() / "probe2").c_str()), 0);
        EXPECT_EQ(errno, EPERM);
        ASSERT_NE(
            ::renameat2(AT_FDCWD, (mnt() / "probe").c_str(), AT_FDCWD, (mnt() / "probe2").c_str(), RENAME_NOREPLACE),
            0);
        EXPECT_EQ(errno, EINVAL);
#endif
        fs::remove(mnt() / "probe");
    }
    const fs::path& mnt() const { return mount->path(); }

    test_support::TempDir dir{"fsutil-device-folder"};
    std::unique_ptr<RefusingMount> mount;
};

TEST_F(DeviceFolder, FilesAppearWholeAndAreRenamedWithoutReplacing) {
    write_file(mnt() / "taken", "alt");
    auto folder = Folder::open(mnt());
    ASSERT_TRUE(folder) << folder.error().display();

    auto made = folder->create_whole("EXPORT.GDT", ".tmp", "anfrage");
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(read_file(mnt() / "EXPORT.GDT"), "anfrage");
    EXPECT_EQ(made->inode, inode_of(mnt() / "EXPORT.GDT"));
    auto again = folder->create_whole("taken", ".tmp", "neu");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), std::errc::file_exists);
    EXPECT_EQ(read_file(mnt() / "taken"), "alt");
    EXPECT_TRUE(folder->sync()) << "a refused directory sync is no failure";

    // The set-aside and put-back of a cancel: the same file (inode) comes back, and a taken name
    // is refused untouched.
    const std::uint64_t request = inode_of(mnt() / "EXPORT.GDT");
    ASSERT_TRUE(folder->rename_no_replace("EXPORT.GDT", ".aside"));
    auto clash = folder->rename_no_replace(".aside", "taken");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().code(), std::errc::file_exists);
    EXPECT_EQ(read_file(mnt() / "taken"), "alt");
    ASSERT_TRUE(folder->rename_no_replace(".aside", "EXPORT.GDT"));
    EXPECT_EQ(inode_of(mnt() / "EXPORT.GDT"), request);
    EXPECT_EQ(read_file(mnt() / "EXPORT.GDT"), "anfrage");
    EXPECT_EQ(names_in(mnt()), (std::vector<std::string>{"EXPORT.GDT", "taken"}));
}

// A disk that fills while the file is written: the part written goes again, nothing else.
TEST_F(DeviceFolder, AFullDiskTakesBackTheHalfWrittenFile) {
    write_file(mnt() / "taken", "alt");
    auto folder = Folder::open(mnt());
    ASSERT_TRUE(folder);
    mount->set_options({.space_budget = 10});
    auto full = folder->create_whole("EXPORT.GDT", ".tmp", std::string(100, 'x'));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code(), std::error_code(ENOSPC, std::generic_category()));
    EXPECT_EQ(names_in(mnt()), std::vector<std::string>{"taken"});
    mount->set_options({});
    EXPECT_TRUE(folder->create_whole("EXPORT.GDT", ".tmp", std::string(100, 'x')));
}

// Into a folder on the same mount (the failure folder), and between the mount and a real disk
// (an archive elsewhere): never replacing, and the file arrives whole.
TEST_F(DeviceFolder, MovesWithinAndAcrossFileSystemsNeverReplace) {
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    fs::create_directories(mnt() / "fehlgeschlagen");
    write_file(mnt() / "fehlgeschlagen" / "A.GDT", "frueher");
    write_file(mnt() / "A.GDT", "jetzt");
    auto within = fsutil::move_to_free_name(mnt() / "A.GDT", mnt() / "fehlgeschlagen");
    ASSERT_TRUE(within) << within.error().display();
    EXPECT_NE(within->filename(), "A.GDT");
    EXPECT_EQ(read_file(*within), "jetzt");
    EXPECT_EQ(read_file(mnt() / "fehlgeschlagen" / "A.GDT"), "frueher");

    // To the real disk and back again, each across file systems.
    write_file(disk / "A.GDT", "auf der platte");
    auto out = fsutil::move_file_to_free_name(*within, disk);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(read_file(out->path), "jetzt");
    EXPECT_EQ(read_file(disk / "A.GDT"), "auf der platte");
    EXPECT_FALSE(fs::exists(*within));
    auto back = fsutil::move_to_free_name(out->path, mnt());
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, mnt() / out->path.filename());
    EXPECT_EQ(read_file(*back), "jetzt");
    EXPECT_EQ(names_in(disk), std::vector<std::string>{"A.GDT"});
    EXPECT_EQ(names_in(mnt()), (std::vector<std::string>{back->filename().string(), "fehlgeschlagen"}));
}

}  // namespace
