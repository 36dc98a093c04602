/*
 * Checks the Linux refusing mount by making system calls through the mount point and looking at
 * the result in the backing folder behind it. The fixture mounts anew for each test inside a
 * temporary directory and skips where mounting is impossible. One test runs a table of calls
 * refused and then allowed, one checks plain pass-through, one uses up a space budget, and the
 * last mounts by hand so that it can watch the unmount. Helpers turn failures into errno values,
 * so an expected refusal and a success (0) compare alike.
 */
#include "test_support/refusing_mount.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::RefusingMount;
using test_support::RefusingOptions;

// An open descriptor closed at the end of the scope.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        // Minus one, from a failed open, is left alone.
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The result of a call: 0, or the errno it failed with.
int err(int rc) { return rc == -1 ? errno : 0; }

int sync_of(const fs::path& p, bool data_only) {
    // Read-only is enough for both syncs, and a directory cannot be opened for writing. The result
    // is worked out before `f` closes, so close cannot disturb the errno.
    Fd f(::open(p.c_str(), O_RDONLY));
    if (f.fd == -1) return errno;
    return err(data_only ? ::fdatasync(f.fd) : ::fsync(f.fd));
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened looks the same as an empty one.
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
    return names;
}

class RefusingMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = RefusingMount::mount(dir_ / "mnt", dir_ / "backing");
        // Skipping here also keeps the test body from running, which would use a null mount_.
        if (!m) GTEST_SKIP() << m.error();
        mount_ = std::move(*m);
    }
    fs::path at(std::string_view name) const { return mount_->path() / name; }

    // Declared before mount_ and so destroyed after it: the mount goes first, then the tree it
    // stood in is removed.
    test_support::TempDir dir_{"refusing-mount-test"};
    std::unique_ptr<RefusingMount> mount_;
};

TEST_F(RefusingMountTest, RefusesWhatSharesRefuseUntilLiftedAtRunTime) {
    test_support::write_file(at("a"), "alpha");
    test_support::write_file(at("b"), "beta");
    fs::create_directory(at("sub"));

    struct Case {
        const char* what;
        int (*call)(const fs::path& root);
        int refused;  // the errno while refused
        int allowed;  // the errno once allowed (0: success)
    };
    // The rows run top to bottom and lean on each other: "a" and "b" must exist until the last row
    // moves "b" to "c", so the plain rename stays at the end.
    const Case cases[] = {
        {"link", [](const fs::path& r) { return err(::link((r / "a").c_str(), (r / "a-link").c_str())); }, EPERM, 0},
        // To a free name and back: where the target exists, the kernel answers EEXIST before it
        // asks the file system, as it does for a share.
        {"rename no-replace to a free name",
         [](const fs::path& r) {
             const int e =
                 err(::renameat2(AT_FDCWD, (r / "a").c_str(), AT_FDCWD, (r / "free").c_str(), RENAME_NOREPLACE));
             // Undone on success, so the later rows still find "a".
             if (e == 0) ::rename((r / "free").c_str(), (r / "a").c_str());
             return e;
         },
         EINVAL, 0},
        {"rename no-replace onto an existing name",
         [](const fs::path& r) {
             return err(::renameat2(AT_FDCWD, (r / "a").c_str(), AT_FDCWD, (r / "b").c_str(), RENAME_NOREPLACE));
         },
         EEXIST, EEXIST},
        {"rename exchange",
         [](const fs::path& r) {
             // Once allowed, this swaps the two files: "b" then holds "alpha" and the last row
             // carries that to "c".
             return err(::renameat2(AT_FDCWD, (r / "a").c_str(), AT_FDCWD, (r / "b").c_str(), RENAME_EXCHANGE));
         },
         EINVAL, 0},
        {"fsync of a directory", [](const fs::path& r) { return sync_of(r / "sub", false); }, EINVAL, 0},
        {"fdatasync of the root directory", [](const fs::path& r) { return sync_of(r, true); }, EINVAL, 0},
        {"fsync of a file", [](const fs::path& r) { return sync_of(r / "a", false); }, 0, 0},
        {"plain rename", [](const fs::path& r) { return err(::rename((r / "b").c_str(), (r / "c").c_str())); }, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(mount_->path()), c.refused) << c.what;
    EXPECT_EQ(test_support::read_file(mount_->backing() / "c"), "beta");

    // Back to the start, then everything allowed: the same calls now behave as on a local disk.
    fs::rename(at("c"), at("b"));
    RefusingOptions allow_all;
    allow_all.refuse_link = allow_all.refuse_noreplace = allow_all.refuse_dir_fsync = false;
    mount_->set_options(allow_all);
    for (const auto& c : cases) EXPECT_EQ(c.call(mount_->path()), c.allowed) << c.what << " (allowed)";
    // The exchange and the rename moved names, not inodes: the file first called "a" is now "c",
    // and "a-link" still shares it, which makes two.
    EXPECT_EQ(fs::hard_link_count(mount_->backing() / "a-link"), 2u);

    mount_->set_options({});
    EXPECT_EQ(err(::link(at("a").c_str(), at("a-link2").c_str())), EPERM) << "refused again";
}

TEST_F(RefusingMountTest, PassesOrdinaryCallsThroughToTheBackingFolder) {
    // An exclusive create makes the file once, with its mode, and refuses the second time.
    {
        Fd f(::open(at("req.gdt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0640));
        ASSERT_GE(f.fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(f.fd, "8000", 4), 4);
    }
    EXPECT_EQ(err(::open(at("req.gdt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640)), EEXIST);
    struct stat st {};
    ASSERT_EQ(::stat((mount_->backing() / "req.gdt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 4);
    struct stat seen {};
    ASSERT_EQ(::stat(at("req.gdt").c_str(), &seen), 0);
    EXPECT_EQ(seen.st_ino, st.st_ino) << "the real inode, so a replaced file can be told apart";

    // Links are kept as links: a no-follow open refuses them, readlink shows the target.
    ASSERT_EQ(::symlink("req.gdt", at("link").c_str()), 0);
    EXPECT_EQ(err(::open(at("link").c_str(), O_RDONLY | O_NOFOLLOW)), ELOOP);
    // With O_CREAT and O_EXCL a symbolic link is not followed, so its own name counts as taken.
    EXPECT_EQ(err(::open(at("link").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), EEXIST);
    EXPECT_EQ(fs::read_symlink(mount_->backing() / "link"), "req.gdt");
    EXPECT_EQ(test_support::read_file(at("link")), "8000");

    // Truncate, times, mode, directories, listing and removal.
    ASSERT_EQ(::truncate(at("req.gdt").c_str(), 2), 0);
    // Access time first, then modification time; only the second is checked below, at 2000 s and
    // 500 ns.
    const timespec times[2] = {{1000, 0}, {2000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("req.gdt").c_str(), times, 0), 0);
    ASSERT_EQ(::chmod(at("req.gdt").c_str(), 0600), 0);
    ASSERT_EQ(::stat((mount_->backing() / "req.gdt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::mkdir(at("archive").c_str(), 0750), 0);
    EXPECT_TRUE(fs::is_directory(mount_->backing() / "archive"));
    EXPECT_EQ(names_in(mount_->path()), (std::set<std::string>{"archive", "link", "req.gdt"}));
    EXPECT_EQ(err(::rmdir(at("req.gdt").c_str())), ENOTDIR);
    ASSERT_EQ(::rmdir(at("archive").c_str()), 0);
    ASSERT_EQ(::unlink(at("link").c_str()), 0);

    // What changes in the backing folder shows through the mount at once.
    test_support::write_file(mount_->backing() / "result.gdt", "6310");
    EXPECT_EQ(test_support::read_file(at("result.gdt")), "6310");
    EXPECT_EQ(names_in(mount_->path()), (std::set<std::string>{"req.gdt", "result.gdt"}));

    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(mount_->path().c_str(), &vfs), 0);
    EXPECT_GT(vfs.f_bavail, 0u);
}

TEST_F(RefusingMountTest, SpaceBudgetPlaysAFullDiskUntilLifted) {
    RefusingOptions budget;
    budget.space_budget = 10;
    mount_->set_options(budget);
    Fd f(::open(at("data").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_GE(f.fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(f.fd, "0123", 4), 4);
    // Ten bytes less the four above leave six, so "456789" goes in and "abcd" does not; the next
    // write finds nothing left.
    EXPECT_EQ(::write(f.fd, "456789abcd", 10), 6) << "a write crossing the budget writes what fits";
    EXPECT_EQ(err(static_cast<int>(::write(f.fd, "x", 1))), ENOSPC);
    // Making a name needs space too, so with the budget used up each kind of creation fails.
    EXPECT_EQ(err(::open(at("other").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), ENOSPC);
    EXPECT_EQ(err(::mkdir(at("dir").c_str(), 0700)), ENOSPC);
    EXPECT_EQ(err(::symlink("data", at("sym").c_str())), ENOSPC);
    // posix_fallocate returns the error number itself instead of setting errno, hence no err()
    // here.
    EXPECT_EQ(::posix_fallocate(f.fd, 0, 4096), ENOSPC);
    EXPECT_EQ(test_support::read_file(mount_->backing() / "data"), "0123456789");
    EXPECT_EQ(names_in(mount_->backing()), std::set<std::string>{"data"}) << "nothing half-made";
    // Reading, renaming and removing need no space.
    EXPECT_EQ(test_support::read_file(at("data")), "0123456789");
    EXPECT_EQ(::rename(at("data").c_str(), at("data2").c_str()), 0);

    // Space freed while mounted: the same descriptor writes on.
    mount_->set_options({});
    // The descriptor follows the file through its rename, so the bytes land in "data2" after the
    // ten already there.
    EXPECT_EQ(::write(f.fd, "ef", 2), 2);
    EXPECT_EQ(test_support::read_file(at("data2")), "0123456789ef");
    EXPECT_EQ(::mkdir(at("dir").c_str(), 0700), 0);

    // Zero is a budget with no room at all, unlike an unset one, which sets no limit.
    budget.space_budget = 0;
    mount_->set_options(budget);
    EXPECT_EQ(err(static_cast<int>(::write(f.fd, "g", 1))), ENOSPC) << "and full again";
}

TEST(RefusingMount, UnmountLeavesNothingBehindEvenWhenBusy) {
    // No fixture, since the unmount must happen inside the test: it comes when `m` leaves its
    // scope.
    test_support::TempDir dir("refusing-mount-test");
    const fs::path mnt = dir / "mnt";
    {
        auto m = RefusingMount::mount(mnt, dir / "backing");
        if (!m) GTEST_SKIP() << m.error();
        EXPECT_TRUE(test_support::is_mount_point(mnt));
        test_support::write_file(mnt / "kept", "k");
        // An open file whose name is gone must not linger as a hidden file in the backing folder.
        Fd gone(::open((mnt / "gone").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        ASSERT_GE(gone.fd, 0);
        ASSERT_EQ(::unlink((mnt / "gone").c_str()), 0);
        // An unlinked file lives on while a descriptor holds it, so writing must still work though
        // the backing folder shows no trace.
        EXPECT_EQ(::write(gone.fd, "z", 1), 1);
        EXPECT_EQ(names_in(dir / "backing"), std::set<std::string>{"kept"});
    }
    EXPECT_FALSE(test_support::is_mount_point(mnt));
    EXPECT_TRUE(names_in(mnt).empty()) << "the bare mount point folder again";
    EXPECT_EQ(names_in(dir / "backing"), std::set<std::string>{"kept"});

    // The same point mounts again; a descriptor still open at the end does not keep the mount.
    Fd held(-1);
    {
        auto m = RefusingMount::mount(mnt, dir / "backing");
        // The first mount worked, so a failure here is a real one and not a reason to skip.
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(test_support::read_file(mnt / "kept"), "k");
        // `held` was declared outside this block, so it is still open when the mount goes; `gone`
        // above was closed before its mount went.
        held.fd = ::open((mnt / "kept").c_str(), O_RDONLY);
        ASSERT_GE(held.fd, 0);
    }
    EXPECT_FALSE(test_support::is_mount_point(mnt));
    char c;
    EXPECT_EQ(::read(held.fd, &c, 1), -1) << "the daemon is gone";
    EXPECT_TRUE(names_in(mnt).empty());
}

}  // namespace
