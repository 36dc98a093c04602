// A folder held open and the work beneath it, on every system: sub-folders reached through plain
// names, reads of regular files within a limit, renames that never replace. What needs links,
// named pipes, inodes or the linkat/renameat2 seam is in posix/fsutil_beneath_test.
#include "test_support/platform.hpp"
#include "proxy_core/fsutil/beneath.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fsutil = proxy_core::fsutil;
using fsutil::Folder;
using test_support::names_in;
using test_support::read_file;
using test_support::write_file;

TEST(FsutilFolder, OpensRealFoldersBeneathAndRefusesEverythingElse) {
    test_support::TempDir dir;
    fs::create_directories(dir / "a" / "b");
    write_file(dir / "file", "x");
    auto top = Folder::open(dir.path());
    ASSERT_TRUE(top) << top.error().display();
    struct Case {
        std::vector<std::string> components;
        int error;  // 0: opens
    };
    // An empty list opens the top folder itself. The last four are refused as names, before
    // existence matters: "a/b" does exist as a folder, yet it has to be given as two components. A
    // missing folder in the middle of the path gives the same error as one at its end.
    const std::vector<Case> cases = {
        {{}, 0},
        {{"a"}, 0},
        {{"a", "b"}, 0},
        {{"file"}, ENOTDIR},
        {{"missing"}, ENOENT},
        {{"a", "missing", "b"}, ENOENT},
        {{".."}, EINVAL},
        {{"."}, EINVAL},
        {{""}, EINVAL},
        {{"a/b"}, EINVAL},
    };
    for (const auto& c : cases) {
        std::string name;
        // The brackets keep an empty component visible in a failure message: {""} prints as []
        // while the empty list prints nothing.
        for (const auto& part : c.components) name += "[" + part + "]";
        auto sub = top->open_beneath(c.components);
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
    auto b = top->open_beneath(std::vector<std::string>{"a", "b"});
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->create_whole("new.txt", ".tmp", "inhalt"));
    // Reading through the full path shows that the file landed in a/b and not in the top folder
    // from which b was opened.
    EXPECT_EQ(read_file(dir / "a" / "b" / "new.txt"), "inhalt");
    EXPECT_EQ(Folder::open(dir / "file").error().code(), std::error_code(ENOTDIR, std::generic_category()));
}

// read_regular has three outcomes: an error, success without content, and success with content.
// Callers have to check both levels before using the bytes.
TEST(FsutilFolder, ReadsOnlyRegularFilesWithinTheLimit) {
    test_support::TempDir dir;
    write_file(dir / "f", "12345");
    fs::create_directory(dir / "ordner");
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);

    // The limit is inclusive: five bytes pass with a limit of 5 and yield no content with a limit
    // of 4, rather than a shortened read.
    auto whole = folder->read_regular("f", 5);
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->bytes, "12345");
    // Larger than the limit, a folder: no content.
    for (const auto& [name, limit] : std::vector<std::pair<std::string, std::size_t>>{{"f", 4}, {"ordner", 5}}) {
        auto r = folder->read_regular(name, limit);
        ASSERT_TRUE(r) << name << ": " << r.error().display();
        EXPECT_FALSE(*r) << name;
    }
    EXPECT_EQ(folder->read_regular("", 5).error().code(), std::errc::invalid_argument);
    auto missing = folder->read_regular("fehlt", 5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);

    auto file = folder->entry("f");
    ASSERT_TRUE(file && *file);
    EXPECT_EQ((*file)->type, fsutil::EntryInfo::Regular);
    EXPECT_EQ((*file)->size, 5u);
    // Both calls report the same id for the same file, so a caller can tell whether what it read
    // is the entry it looked up.
    EXPECT_EQ((*file)->id, (*whole)->id);
    auto sub = folder->entry("ordner");
    ASSERT_TRUE(sub && *sub);
    EXPECT_EQ((*sub)->type, fsutil::EntryInfo::Directory);
    // A missing name is an empty success here, whereas read_regular reports it as an error.
    auto none = folder->entry("fehlt");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(FsutilFolder, RenameNeverReplaces) {
    test_support::TempDir dir;
    write_file(dir / "a", "A");
    write_file(dir / "b", "B");
    auto folder = Folder::open(dir.path());
    ASSERT_TRUE(folder);
    // A taken target must leave both files as they were, so the contents of source and target are
    // checked as well as the error.
    auto clash = folder->rename_no_replace("a", "b");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().code(), std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "a"), "A");
    EXPECT_EQ(read_file(dir / "b"), "B");
    ASSERT_TRUE(folder->rename_no_replace("a", "c"));
    ASSERT_TRUE(folder->remove("b"));
    auto names = folder->names();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"c"});
    // The target has to be a plain name too; otherwise a rename could carry a file out of the open
    // folder.
    EXPECT_EQ(folder->rename_no_replace("c", "../c").error().code(), std::errc::invalid_argument);
    auto missing = folder->rename_no_replace("d", "f");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
    // Lists the folder by its path after the two failed renames, to show that they neither moved c
    // nor left another name behind.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"c"});
}

}  // namespace
