/*
 * Pins down how Opened treats files, folders and links, and how remove_file and sync_directory
 * behave, on real entries in a temporary folder that each test makes for itself. The open tests
 * feed rows of names to expect_opens, which compares either the type of the opened object or the
 * error of the open. A longer test keeps descriptors open while the name moves, to show that they
 * follow the object. The removal tests check both the returned result and what is left on disk,
 * and those that need symbolic links skip themselves where none can be made.
 */
#include "test_support/platform.hpp"
#include "proxy_core/fsutil/opened.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "proxy_core/fsutil/sync.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fsutil = proxy_core::fsutil;
using fsutil::EntryType;
using fsutil::Opened;
using test_support::TempDir;

struct OpenCase {
    const char* name;
    std::optional<EntryType> type;  // none: the open fails with `error`
    // Read only when `type` is empty; rows that expect a successful open leave it
    // value-initialised.
    std::errc error;
};

// An ASSERT in here returns from this helper alone: a failed row ends the table, but the calling
// test goes on after the call.
void expect_opens(const TempDir& dir, const std::vector<OpenCase>& cases) {
    for (const OpenCase& c : cases) {
        auto opened = Opened::file(dir / c.name);
        if (c.type) {
            ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
            EXPECT_EQ(opened->type(), *c.type) << c.name;
        } else {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.error(), c.error) << c.name;
        }
    }
}

// What Opened::file meets under a name: the object's type, or the open's error; never a wait.
// (Named pipes are in the posix/ suite.)
TEST(Opened, FileTellsTheObjectItOpened) {
    TempDir dir;
    test_support::write_file(dir / "befund.gdt", "8000");
    fs::create_directory(dir / "ordner");
    expect_opens(dir, {
                          {"befund.gdt", EntryType::Regular, {}},
                          {"ordner", EntryType::Directory, {}},
                          {"fehlt", std::nullopt, std::errc::no_such_file_or_directory},
                      });
}

// Following the links would show in both rows: `link` would open as Regular, and `dangling` would
// fail with no_such_file_or_directory.
TEST(Opened, FileRefusesALinkAtTheLastStep) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    TempDir dir;
    test_support::write_file(dir / "befund.gdt", "8000");
    test_support::create_symlink(dir / "befund.gdt", dir / "link");
    test_support::create_symlink(dir / "fehlt", dir / "dangling");
    expect_opens(dir, {
                          {"link", std::nullopt, std::errc::too_many_symbolic_link_levels},
                          {"dangling", std::nullopt, std::errc::too_many_symbolic_link_levels},
                      });
}

// The identity is the file's at the open; the held object is reached through its own path after
// its name moved, and read to the end through the descriptor.
TEST(Opened, IdentityLocationAndSelfPathFollowTheObjectNotTheName) {
    TempDir dir;
    test_support::write_file(dir / "a.gdt", "eins");
    // One byte longer than the first text, so the sizes 4 and 5 checked below cannot be mixed up.
    test_support::write_file(dir / "b.gdt", "zwei!");
    auto a = Opened::file(dir / "a.gdt");
    auto b = Opened::file(dir / "b.gdt");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->identity(), b->identity());
    EXPECT_EQ(a->identity().size, 4u);
    EXPECT_EQ(b->identity().size, 5u);

    fs::create_directory(dir / "woanders");
    test_support::write_file(dir / "woanders" / "c.gdt", "drei");
#ifdef _WIN32
    // Held without delete sharing, the file cannot move while it is held: its name is its location.
    std::error_code ec;
    // The error_code overload is needed because the refusal is the expected outcome; the throwing
    // one would end the test here.
    fs::rename(dir / "a.gdt", dir / "woanders" / "a.gdt", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(a->location(), fs::canonical(dir.path()) / "a.gdt");
#else
    fs::rename(dir / "a.gdt", dir / "woanders" / "a.gdt");
    // The expected path goes through canonical because the temporary directory's own path may lead
    // through links.
    EXPECT_EQ(a->location(), fs::canonical(dir.path()) / "woanders" / "a.gdt");
#endif
    // Comes before the reads through the descriptor, which must still start at the first byte:
    // reading by self_path may not move the descriptor's position.
    EXPECT_EQ(test_support::read_file(a->self_path()), "eins");

    // Larger than the four bytes of the file, so the first read returns 4 and the next one returns
    // 0, which is the end of the file and no error.
    std::string bytes(16, '\0');
    auto n = a->read(bytes.data(), bytes.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(bytes.substr(0, *n), "eins");
    EXPECT_EQ(a->read(bytes.data(), bytes.size()), 0u);

    auto folder = Opened::folder(dir / "woanders");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->type(), EntryType::Directory);
    EXPECT_TRUE(fs::exists(folder->self_path() / "c.gdt"));
    EXPECT_EQ(Opened::folder(dir / "b.gdt").error(), std::errc::not_a_directory);
}

// remove_file takes a link as the link and leaves a folder.
TEST(RemoveFile, RemovesALinkNotItsTarget) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    TempDir dir;
    test_support::write_file(dir / "ziel.gdt", "x");
    test_support::create_symlink(dir / "ziel.gdt", dir / "link");
    EXPECT_TRUE(fsutil::remove_file(dir / "link"));
    // symlink_status looks at the link itself. A plain exists would follow it, and would also be
    // false for a link left dangling after its target was wrongly removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_TRUE(fs::exists(dir / "ziel.gdt"));
}

TEST(RemoveFile, RemovesAFileNeverAFolder) {
    TempDir dir;
    test_support::write_file(dir / "datei.gdt", "x");
    // Left empty on purpose: std::filesystem::remove would delete an empty folder, so the refusal
    // below rests on its being a folder, not on its content.
    fs::create_directory(dir / "ordner");

    EXPECT_TRUE(fsutil::remove_file(dir / "datei.gdt"));
    EXPECT_FALSE(fs::exists(dir / "datei.gdt"));
    EXPECT_FALSE(fsutil::remove_file(dir / "ordner"));
    EXPECT_TRUE(fs::is_directory(dir / "ordner"));
    // A name that is already gone is reported as an error with its path, not taken as a successful
    // removal.
    auto missing = fsutil::remove_file(dir / "fehlt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.error().path(), dir / "fehlt");
}

TEST(SyncDirectory, FlushesAFolderAndNamesOneThatIsMissing) {
    TempDir dir;
    EXPECT_TRUE(fsutil::sync_directory(dir.path()));
    auto missing = fsutil::sync_directory(dir / "fehlt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.error().path(), dir / "fehlt");
}

}  // namespace
