#include "test_support/platform.hpp"
#include "proxy_core/fsutil/beneath.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <future>
#include <thread>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fsutil_test_util.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fsutil = proxy_core::fsutil;
using fsutil::Folder;
using fsutil::Resolve;
using test_support::read_file;
using test_support::write_file;

using test_support::names_in;

// Every test runs once with the kernel's resolution and once with the component-wise walk, which
// older kernels get, so both answer the same.
class FsutilBeneath : public ::testing::TestWithParam<Resolve> {
protected:
    FsutilBeneath() {
        fs::create_directories(base() / "a" / "b");
        fs::create_directories(dir / "outside");
        write_file(base() / "file", "x");
        test_support::create_directory_symlink(dir / "outside", base() / "link");
        test_support::create_directory_symlink("..", base() / "a" / "up");
        test_support::create_directory_symlink("b", base() / "a" / "to-b");
    }
    fs::path base() const { return dir / "base"; }
    Folder root() const {
        auto f = Folder::open(base());
        EXPECT_TRUE(f) << f.error().display();
        return std::move(*f);
    }

    test_support::TempDir dir;
};

TEST_P(FsutilBeneath, OpensOnlyRealFoldersBeneath) {
    struct Case {
        std::vector<std::string> components;
        int error;  // 0: opens
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{"a"}, 0},
        {{"a", "b"}, 0},
        {{"link"}, ELOOP},
        {{"a", "up"}, ELOOP},
        {{"a", "to-b"}, ELOOP},  // a link that stays inside is not followed either
        {{"file"}, ENOTDIR},
        {{"missing"}, ENOENT},
        {{"a", "missing", "b"}, ENOENT},
        {{".."}, EINVAL},
        {{"."}, EINVAL},
        {{""}, EINVAL},
        {{"a/b"}, EINVAL},
    };
    const Folder top = root();
    for (const auto& c : cases) {
        std::string name;
        for (const auto& part : c.components) name += "[" + part + "]";
        auto sub = top.open_beneath(c.components, GetParam());
        if (c.error == 0) {
            ASSERT_TRUE(sub) << name << ": " << sub.error().display();
            EXPECT_TRUE(sub->names()) << name;
        } else {
            ASSERT_FALSE(sub) << name;
            EXPECT_EQ(sub.error().code(), std::error_code(c.error, std::generic_category()))
                << name << ": " << sub.error().display();
        }
    }
    // The sub-folder's operations work in that folder.
    auto b = top.open_beneath(std::vector<std::string>{"a", "b"}, GetParam());
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->create_whole("new.txt", ".tmp", "inhalt"));
    EXPECT_EQ(read_file(base() / "a" / "b" / "new.txt"), "inhalt");
}

INSTANTIATE_TEST_SUITE_P(Resolutions, FsutilBeneath, ::testing::Values(Resolve::Kernel, Resolve::Walk),
                         [](const auto& info) { return info.param == Resolve::Kernel ? "Kernel" : "Walk"; });

TEST(FsutilFolder, CreateWholeNeverReplacesAndLeavesNoTemporary) {
    test_support::TempDir dir;
    write_file(dir / "outside", "fremd");
    write_file(dir / "taken", "alt");
    test_support::create_symlink(dir / "outside", dir / "link");
    test_support::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory(dir / "folder");
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);

    auto made = folder->create_whole("neu", ".tmp", "inhalt");
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(read_file(dir / "neu"), "inhalt");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "neu").c_str(), &st), 0);
    EXPECT_EQ(*made, (fsutil::FileId{st.st_dev, st.st_ino}));

    for (const char* name : {"neu", "taken", "link", "dangling", "folder"}) {
        auto again = folder->create_whole(name, ".tmp", "anders");
        ASSERT_FALSE(again) << name;
        EXPECT_EQ(again.error().code(), std::errc::file_exists) << name;
    }
    EXPECT_EQ(read_file(dir / "taken"), "alt");
    EXPECT_EQ(read_file(dir / "outside"), "fremd");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_empty(dir / "folder"));

    // A failed flush leaves nothing, and a temporary name in use is refused rather than written through.
    fsutil::WriteOps failing = fsutil::system_write_ops();
    failing.fsync = [](int) {
        errno = EIO;
        return -1;
    };
    auto failed = folder->create_whole("zwei", ".tmp", "inhalt", failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), std::error_code(EIO, std::generic_category()));
    auto clash = folder->create_whole("zwei", "taken", "inhalt");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().code(), std::errc::file_exists);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"dangling", "folder", "link", "neu", "outside", "taken"}));
}

// The two steps of create_whole on their own: the file lies whole under its temporary name between
// them, a taken name leaves both files as they were, and neither step writes through what it finds.
// Also where links and the no-replace flag are refused.
TEST(FsutilFolder, WriteWholeThenPublishMovesTheWholeFileOntoAFreeNameOnly) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "without links or no-replace" : "fast path");
        test_support::TempDir dir;
        write_file(dir / "taken", "alt");
        fs::create_directory(dir / "folder");
        auto folder = Folder::open(dir.path());
        ASSERT_TRUE(folder);
        const fsutil::WriteOps ops =
            refused ? fsutil_test::refusing({.noreplace = true, .link = true}) : fsutil::system_write_ops();

        auto made = folder->write_whole(".tmp-a", "inhalt", ops);
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_EQ(read_file(dir / ".tmp-a"), "inhalt");
        struct stat st {};
        ASSERT_EQ(::stat((dir / ".tmp-a").c_str(), &st), 0);
        EXPECT_EQ(*made, (fsutil::FileId{st.st_dev, st.st_ino}));
        // A temporary name in use is refused, not written through.
        auto twice = folder->write_whole(".tmp-a", "anders", ops);
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().code(), std::errc::file_exists);

        // A taken name: nothing moves, the temporary file stays for its owner to decide on.
        for (const char* name : {"taken", "folder"}) {
            auto refused_move = folder->publish(".tmp-a", name, ops);
            ASSERT_FALSE(refused_move) << name;
            EXPECT_EQ(refused_move.error().code(), std::errc::file_exists) << name;
        }
        EXPECT_EQ(read_file(dir / "taken"), "alt");
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
        EXPECT_EQ(read_file(dir / ".tmp-a"), "inhalt");

        ASSERT_TRUE(folder->publish(".tmp-a", "EXPORT.GDT", ops));
        EXPECT_EQ(read_file(dir / "EXPORT.GDT"), "inhalt");
        ASSERT_EQ(::stat((dir / "EXPORT.GDT").c_str(), &st), 0);
        EXPECT_EQ(*made, (fsutil::FileId{st.st_dev, st.st_ino}));  // moved, not copied

        // Nothing to move, or no regular file: refused, and a folder is not moved onto the name.
        auto gone = folder->publish(".tmp-a", "neu", ops);
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().code(), std::errc::no_such_file_or_directory);
        auto not_a_file = folder->publish("folder", "neu", ops);
        ASSERT_FALSE(not_a_file);
        EXPECT_EQ(not_a_file.error().code(), std::errc::invalid_argument);

        // A failed write or flush leaves no temporary file.
        fsutil::WriteOps failing = ops;
        failing.fsync = [](int) {
            errno = EIO;
            return -1;
        };
        auto failed = folder->write_whole(".tmp-b", "inhalt", failing);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code(), std::error_code(EIO, std::generic_category()));
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"EXPORT.GDT", "folder", "taken"}));
    }
}

// Where the file system refuses hard links and no-replace renames (a share, a FAT medium) the file
// is still written under its temporary name and moved onto its name whole, with the same answers as
// the fast path: nothing is ever seen at the name but the complete file.
TEST(FsutilFolder, CreateWholeWithoutLinksOrNoReplaceShowsOnlyTheWholeFile) {
    test_support::TempDir dir;
    write_file(dir / "taken", "alt");
    write_file(dir / "outside", "fremd");
    test_support::create_symlink(dir / "outside", dir / "link");
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    const fsutil::WriteOps refusing = fsutil_test::refusing({.noreplace = true, .link = true});
    // What a reader of the name would see while the bytes are written and flushed: nothing.
    fsutil::WriteOps watched = refusing;
    std::vector<std::string> seen;
    watched.write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
        if (fs::exists(fs::symlink_status(dir / "neu"))) seen.push_back(read_file(dir / "neu"));
        return ::write(fd, data, std::min<std::size_t>(size, 2));  // a few bytes at a time
    };
    watched.fsync = [&](int fd) {
        if (fs::exists(fs::symlink_status(dir / "neu"))) seen.push_back(read_file(dir / "neu"));
        return ::fsync(fd);
    };

    auto made = folder->create_whole("neu", ".tmp", "inhalt", watched);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(read_file(dir / "neu"), "inhalt");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "neu").c_str(), &st), 0);
    EXPECT_EQ(*made, (fsutil::FileId{st.st_dev, st.st_ino}));
    for (const char* name : {"taken", "link", "neu"}) {
        auto again = folder->create_whole(name, ".tmp", "anders", refusing);
        ASSERT_FALSE(again) << name;
        EXPECT_EQ(again.error().code(), std::errc::file_exists) << name;
    }
    EXPECT_EQ(read_file(dir / "taken"), "alt");
    EXPECT_EQ(read_file(dir / "outside"), "fremd");
    EXPECT_EQ(read_file(dir / "neu"), "inhalt");

    // A write that fails half-way leaves nothing at the name, nor the temporary file.
    fsutil::WriteOps half = refusing;
    half.write = [calls = 0](int fd, const void* data, std::size_t size) mutable -> ssize_t {
        if (calls++ % 2 == 0) return ::write(fd, data, size / 2);
        errno = ENOSPC;
        return -1;
    };
    auto failed = folder->create_whole("halb", ".tmp", "inhalt", half);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), std::error_code(ENOSPC, std::generic_category()));
    // A file another writer puts at the name while ours is being written stays: the move onto the
    // name checks it is free.
    fsutil::WriteOps raced = refusing;
    raced.fsync = [&](int fd) {
        write_file(dir / "halb", "von anderen");
        return ::fsync(fd);
    };
    auto lost = folder->create_whole("halb", ".tmp", "inhalt", raced);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code(), std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "halb"), "von anderen");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"halb", "link", "neu", "outside", "taken"}));
}

// Without links and the no-replace flag, two writers of this process that race for one name are
// told apart by the lock around the check and the rename: one file arrives, the other is refused.
TEST(FsutilFolder, TwoWritersWithoutLinksNeverBothTakeAName) {
    test_support::TempDir dir;
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    const fsutil::WriteOps refusing = fsutil_test::refusing({.noreplace = true, .link = true});
    // The first writer is held between its check and its rename until the second has tried.
    std::promise<void> first_checked;
    std::shared_future<void> second_done_future;
    std::promise<void> second_done;
    second_done_future = second_done.get_future().share();
    fsutil::WriteOps slow = refusing;
    slow.rename = [&, sys = refusing.rename](int fd, const char* from, int to_fd, const char* to, unsigned flags) {
        if (flags == 0) {
            first_checked.set_value();
            // The second writer blocks on the lock, so it cannot finish while we hold it: give it
            // time to get there, then go on.
            (void)second_done_future.wait_for(std::chrono::milliseconds(200));
        }
        return sys(fd, from, to_fd, to, flags);
    };
    std::expected<fsutil::FileId, fsutil::FsutilError> first =
        std::unexpected(fsutil::FsutilError::from_errno(EINVAL, "x"));
    std::thread writer([&] { first = folder->create_whole("EXPORT.GDT", ".tmp-a", "erste", slow); });
    EXPECT_EQ(first_checked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the name was not checked and taken by a rename";
    auto second = folder->create_whole("EXPORT.GDT", ".tmp-b", "zweite", refusing);
    second_done.set_value();
    writer.join();
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "EXPORT.GDT"), "erste");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"EXPORT.GDT"});
}

// What only POSIX has beside the portable reads (fsutil_folder_test): a link and a FIFO, which must
// not block the reader, have no content, and a link is seen as one.
TEST(FsutilFolder, LinksAndPipesAreNotRead) {
    test_support::TempDir dir;
    write_file(dir / "f", "12345");
    test_support::create_symlink(dir / "f", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    for (const char* name : {"link", "fifo"}) {
        auto r = folder->read_regular(name, 5);
        ASSERT_TRUE(r) << name << ": " << r.error().display();
        EXPECT_FALSE(*r) << name;
    }
    auto link = folder->entry("link");
    ASSERT_TRUE(link && *link);
    EXPECT_EQ((*link)->type, fsutil::EntryInfo::Link);
}

// The portable renames (fsutil_folder_test) again where the file system refuses the no-replace
// flag and links: a taken name stays as it was, and a moved file keeps its inode.
TEST(FsutilFolder, RenameWithoutNoReplaceOrLinksNeverReplaces) {
    test_support::TempDir dir;
    write_file(dir / "c", "A");
    write_file(dir / "d", "D");
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    const fsutil::WriteOps refused = fsutil_test::refusing({.noreplace = true, .link = true});
    auto taken = folder->rename_no_replace("d", "c", refused);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code(), std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "c"), "A");
    struct stat before {};
    ASSERT_EQ(::stat((dir / "d").c_str(), &before), 0);
    ASSERT_TRUE(folder->rename_no_replace("d", "e", refused));
    struct stat after {};
    ASSERT_EQ(::stat((dir / "e").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    auto missing = folder->rename_no_replace("d", "f", refused);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"c", "e"}));
}

}  // namespace
