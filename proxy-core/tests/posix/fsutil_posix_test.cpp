// fsutil on what only POSIX systems have: mode bits, a file-size limit (RLIMIT_FSIZE), named pipes,
// inode numbers, and the refusals of linkat and renameat2 through fsutil's seam of those calls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/platform.hpp"
#include "proxy_core/fsutil/dir_check.hpp"
#include "proxy_core/fsutil/entry.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/exclusive_file.hpp"
#include "proxy_core/fsutil/move.hpp"
#include "proxy_core/fsutil/read_file.hpp"
#include "proxy_core/fsutil/remove_beneath.hpp"
#include "proxy_core/fsutil/replace_file.hpp"
#include "proxy_core/fsutil/spool.hpp"
#include "proxy_core/fsutil/unique_path.hpp"
#include "fsutil_test_util.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fsutil = proxy_core::fsutil;
using fsutil::FsutilError;
using fsutil_test::Refusals;
using fsutil_test::refusing;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using fsutil_test::fixed_clock;
using fsutil_test::FixedClock;
using fsutil_test::kMillis;

using test_support::names_in;

// Permission checks go by the effective user id, and root passes them whatever the mode bits say.
// Tests that provoke a refusal by taking write permission from a folder skip themselves when this
// is true.
bool running_as_root() { return ::geteuid() == 0; }

// Makes every write beyond `bytes` fail with EFBIG (as a full disk would fail it) while alive.
class FileSizeLimit {
public:
    // The limit holds for the whole process, so it also hits files written by the test itself or
    // by other threads while the object lives. Files a test needs at full length have to be
    // written before it.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process. Only with the signal ignored does the
        // write past the limit return -1 with EFBIG, which is the failure the tests want to see.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Starting from the saved value keeps the hard limit as it is. Only the soft limit drops,
        // so the destructor can raise it again without privileges; a lowered hard limit could not
        // be undone by an ordinary user.
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the constructor in reverse: the limit goes back first, while the signal is still
    // ignored. The other way round, a write past the limit between the two calls could end the
    // process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

// ---------------------------------------------------------------------------------------------
// No-replace rename and move

using RenameFn = std::function<std::expected<void, FsutilError>(const fs::path&, const fs::path&)>;

// One way to rename, as the parameter of the NoReplaceRename tests. The name becomes the suffix of
// the generated test name, so it must be unique in the list and made of letters, digits or
// underscores.
struct RenameWay {
    const char* name;
    RenameFn rename;
};

RenameFn rename_refusing(Refusals r) {
    // The lambda owns its copy of the write operations, because the returned function is kept in
    // the test parameters and called long after this function has returned.
    return [ops = refusing(r)](const fs::path& from, const fs::path& to) {
        return fsutil::rename_no_replace(from, to, ops);
    };
}

class NoReplaceRename : public ::testing::TestWithParam<RenameWay> {
protected:
    // As a member of the fixture this hides the C library's rename inside the test bodies. An
    // unqualified rename(a, b) there runs the way under test, not the system call that would
    // replace an existing target.
    static std::expected<void, FsutilError> rename(const fs::path& from, const fs::path& to) {
        return GetParam().rename(from, to);
    }
};

TEST_P(NoReplaceRename, MovesToAFreeName) {
    TempDir dir;
    write_file(dir / "a.gdt", "inhalt");
    ASSERT_TRUE(rename(dir / "a.gdt", dir / "b.gdt"));
    EXPECT_FALSE(fs::exists(dir / "a.gdt"));
    EXPECT_EQ(read_file(dir / "b.gdt"), "inhalt");
}

TEST_P(NoReplaceRename, NeverOverwritesAnExistingFile) {
    TempDir dir;
    write_file(dir / "a.gdt", "neu");
    write_file(dir / "b.gdt", "vorhanden");
    auto r = rename(dir / "a.gdt", dir / "b.gdt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::errc::file_exists);
    // Both files are checked: a refused rename must leave the source under its old name as well as
    // the target's content, or the caller would lose the file it still has to place.
    EXPECT_EQ(read_file(dir / "a.gdt"), "neu");
    EXPECT_EQ(read_file(dir / "b.gdt"), "vorhanden");
}

TEST_P(NoReplaceRename, MissingSourceFails) {
    TempDir dir;
    auto r = rename(dir / "fehlt.gdt", dir / "b.gdt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(r.error().display(), std::string("Datei oder Verzeichnis nicht gefunden"));
    // A fallback that reserves or writes something at the target before looking at the source
    // would show up here as a left-over entry.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// Every way a rename can take answers alike: the fast path, the link on its own, and each fallback
// where the file system refuses the way before it.
INSTANTIATE_TEST_SUITE_P(
    EveryWay, NoReplaceRename,
    ::testing::Values(RenameWay{"Renameat2",
                                [](const fs::path& a, const fs::path& b) { return fsutil::rename_no_replace(a, b); }},
                      RenameWay{"Link", &fsutil::link_no_replace},
                      RenameWay{"NoFlag", rename_refusing({.noreplace = true})},
                      RenameWay{"NoFlagNoLink", rename_refusing({.noreplace = true, .link = true})},
                      RenameWay{"OtherFileSystem", rename_refusing({.other_fs = true})}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses lstat, so a link is described itself and not what it points to. A failed call is recorded
// as a test failure, but the test goes on with a zeroed struct.
struct stat status_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Without the flag and without links the file is renamed onto the name once it is found free: the
// same file (its inode, which the cancel's ledger compares) arrives, and a taken name is never touched.
TEST(RenameFallback, WithoutLinksTheFileKeepsItsInode) {
    TempDir dir;
    write_file(dir / "a.gdt", "inhalt");
    // Taken before the move, since the old name is gone afterwards. An equal inode proves a
    // rename; a copy with the same bytes would have another one.
    const struct stat before = status_of(dir / "a.gdt");
    ASSERT_TRUE(fsutil::rename_no_replace(dir / "a.gdt", dir / "b.gdt", refusing({.noreplace = true, .link = true})));
    EXPECT_EQ(status_of(dir / "b.gdt").st_ino, before.st_ino);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"b.gdt"});
}

// Across file systems the file is copied: whole, with its mode and last-write time, and the source
// goes only after the copy; a copy that fails leaves the source alone and no part of a copy.
TEST(RenameFallback, AcrossFileSystemsCopiesWholeThenRemovesTheSource) {
    TempDir dir;
    fs::create_directory(dir / "archiv");
    const std::string big(200 * 1024, 'x');  // more than one buffer
    write_file(dir / "a.gdt", big);
    ::chmod((dir / "a.gdt").c_str(), 0640);
    // The first entry is the access time, the second the last-write time. It is set after the
    // content, because writing would update it again. The odd nanoseconds catch a copy that
    // carries over whole seconds only.
    const struct timespec times[2] = {{1'600'000'000, 5}, {1'600'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.gdt").c_str(), times, 0), 0);
    const struct stat source = status_of(dir / "a.gdt");

    // The target folder is empty, so a.gdt is free there and the file keeps its name. The
    // simulated file-system boundary forces the copy although both folders lie in the same
    // temporary directory.
    auto moved = fsutil::move_file_to_free_name(
        dir / "a.gdt", dir / "archiv", fsutil::FreeNameOptions{fixed_clock(), {}, refusing({.other_fs = true})});
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(moved->path, dir / "archiv" / "a.gdt");
    EXPECT_EQ(read_file(moved->path), big);
    EXPECT_FALSE(fs::exists(dir / "a.gdt"));
    const struct stat copy = status_of(moved->path);
    // The mask drops the file-type bits that st_mode also holds, leaving the permissions set
    // above: 0640, not the default of a newly created file.
    EXPECT_EQ(copy.st_mode & 0777, 0640u);
    EXPECT_EQ(copy.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_nsec, times[1].tv_nsec);
    // What left the old name is the source, not the copy.
    EXPECT_EQ(moved->source.inode, static_cast<std::uint64_t>(source.st_ino));
    EXPECT_EQ(moved->source.size, big.size());
    EXPECT_TRUE(moved->source.regular);

    struct Fault {
        const char* name;
        std::function<void(fsutil::WriteOps&)> make;
    };
    const std::vector<Fault> faults = {
        {"the disk fills half-way",
         [](fsutil::WriteOps& ops) {
             // The first call really writes half of what it is given and reports that short count;
             // the next one fails with ENOSPC. So there are bytes on disk to clean up when the
             // error comes. The counter lives in the lambda, hence mutable.
             ops.write = [calls = 0](int fd, const void* data, std::size_t size) mutable -> ssize_t {
                 if (calls++ == 0) return ::write(fd, data, size / 2);
                 errno = ENOSPC;
                 return -1;
             };
         }},
        {"the flush fails",
         [](fsutil::WriteOps& ops) {
             // Here all bytes have been written and only the flush reports an error, so success of
             // the writes alone must not be enough to remove the source.
             ops.fsync = [](int) {
                 errno = EIO;
                 return -1;
             };
         }},
    };
    for (const auto& f : faults) {
        write_file(dir / "b.gdt", big);
        // Fresh operations in each round, so that a fault does not carry over into the next one.
        fsutil::WriteOps ops = refusing({.other_fs = true});
        f.make(ops);
        auto r = fsutil::rename_no_replace(dir / "b.gdt", dir / "archiv" / "b.gdt", ops);
        ASSERT_FALSE(r) << f.name;
        EXPECT_EQ(read_file(dir / "b.gdt"), big) << f.name;
        // a.gdt is there from the successful move above. Comparing the whole listing also finds a
        // partial copy left under a temporary name, which a check for b.gdt alone would miss.
        EXPECT_EQ(names_in(dir / "archiv"), std::vector<std::string>{"a.gdt"}) << f.name;
    }

    // A link is not turned into a file elsewhere, and a taken target stays as it was.
    test_support::create_symlink(dir / "b.gdt", dir / "link.gdt");
    auto link = fsutil::rename_no_replace(dir / "link.gdt", dir / "archiv" / "link.gdt", refusing({.other_fs = true}));
    ASSERT_FALSE(link);
    // The caller gets EXDEV itself, the error a plain rename across file systems gives, and the
    // link stays where it was.
    EXPECT_EQ(link.error().code(), std::error_code(EXDEV, std::generic_category()));
    EXPECT_TRUE(fs::is_symlink(dir / "link.gdt"));
    auto taken = fsutil::rename_no_replace(dir / "b.gdt", dir / "archiv" / "a.gdt", refusing({.other_fs = true}));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code(), std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "archiv" / "a.gdt"), big);
    EXPECT_EQ(names_in(dir / "archiv"), std::vector<std::string>{"a.gdt"});
}

// A file put at the source's name while its copy was being made is another file: it stays, and
// the copy of the first is kept.
TEST(RenameFallback, AcrossFileSystemsASourceReplacedDuringTheCopyStays) {
    TempDir dir;
    fs::create_directory(dir / "archiv");
    write_file(dir / "a.gdt", "erstes");
    fsutil::WriteOps ops = refusing({.other_fs = true});
    // The flush of the copy is the moment to step in: the bytes of the first file are already
    // read, and the source has not been removed yet. Removing the name before writing makes the
    // second content a separate file, not the old one rewritten.
    ops.fsync = [&](int fd) {
        fs::remove(dir / "a.gdt");
        write_file(dir / "a.gdt", "zweites");
        return ::fsync(fd);
    };
    // The move still counts as done, so success does not promise that the old name is free
    // afterwards.
    ASSERT_TRUE(fsutil::rename_no_replace(dir / "a.gdt", dir / "archiv" / "a.gdt", ops));
    EXPECT_EQ(read_file(dir / "archiv" / "a.gdt"), "erstes");
    EXPECT_EQ(read_file(dir / "a.gdt"), "zweites");
}

TEST(LinkNoReplace, UndoesTheLinkWhenTheOldNameCannotBeRemoved) {
    if (running_as_root()) GTEST_SKIP() << "root may remove files from a read-only folder";
    TempDir dir;
    fs::create_directory(dir / "quelle");
    fs::create_directory(dir / "ziel");
    write_file(dir / "quelle" / "a.gdt", "x");
    // Without write permission on quelle its entries can still be reached and linked elsewhere,
    // but not removed. The link in ziel therefore succeeds and removing the old name fails, which
    // is the point where the undo is needed.
    fs::permissions(dir / "quelle", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = fsutil::link_no_replace(dir / "quelle" / "a.gdt", dir / "ziel" / "a.gdt");
    // Permissions come back before the first assertion, because a failing ASSERT leaves the test
    // at once and the temporary directory could then not be cleared.
    fs::permissions(dir / "quelle", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::errc::permission_denied);
    EXPECT_TRUE(fs::exists(dir / "quelle" / "a.gdt"));
    EXPECT_FALSE(fs::exists(dir / "ziel" / "a.gdt"));
}

TEST(ExclusiveFile, CopyKeepsLargeContentAndPermissionBits) {
    TempDir dir;
    std::string big;
    // Since 7 is odd, i * 7 runs through all 256 byte values before repeating: 0, 7, 14 and so on,
    // with 37 * 7 = 259 wrapping to 3. Zero bytes and line ends are thus included, and text
    // handling or a stop at NUL would show.
    for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i * 7));
    write_file(dir / "gross.bin", big);
    fs::permissions(dir / "gross.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto copied = fsutil::copy_to_free_name(dir / "gross.bin", dir.path(), "kopie.bin");
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(read_file(*copied), big);
    EXPECT_EQ(fs::status(*copied).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(ExclusiveFile, CutOffWriteLeavesNoFileBehind) {
    TempDir dir;
    write_file(dir / "quelle.bin", std::string(10000, 'q'));
    {
        // Ten thousand bytes against a limit of 4096: the file can grow to 4096 bytes before a
        // write fails, so there is a cut-off file to remove. The block ends the limit before the
        // checks below.
        FileSizeLimit limit(4096);
        auto written = fsutil::write_to_free_name(dir.path(), "neu.bin", std::string(10000, 'n'));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code(), std::errc::file_too_large);
        fs::create_directory(dir / "ziel");
        auto copied = fsutil::copy_to_free_name(dir / "quelle.bin", dir / "ziel", "kopie.bin");
        ASSERT_FALSE(copied);
    }
    EXPECT_FALSE(fs::exists(dir / "neu.bin"));
    EXPECT_TRUE(names_in(dir / "ziel").empty());
}

TEST(CheckDirWritable, ReadOnlyFolderIsNotWritableAndKeepsNoProbe) {
    if (running_as_root()) GTEST_SKIP() << "root writes into folders whose permission bits forbid it";
    TempDir dir;
    fs::create_directory(dir / "nur-lesen");
    // The folder can still be listed and entered; only creating entries in it is refused, so the
    // check has to try a write to notice.
    fs::permissions(dir / "nur-lesen", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = fsutil::check_dir_writable("import_dir", dir / "nur-lesen");
    fs::permissions(dir / "nur-lesen", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "import_dir: Verzeichnis nicht schreibbar: " + std::string("Zugriff verweigert"));
    EXPECT_TRUE(names_in(dir / "nur-lesen").empty());
}

TEST(ReplaceFile, CreatesThenReplacesWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    ASSERT_TRUE(fsutil::replace_file(dir / "config.bin", "config.tmp", "erste Fassung"));
    EXPECT_EQ(read_file(dir / "config.bin"), "erste Fassung");
    // Content written this way is readable by the owner at most: no bit for group or others may be
    // set.
    EXPECT_EQ(fs::status(dir / "config.bin").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    // A reader that opened the old file keeps reading the old content: the new one arrives by
    // rename, never by writing into the file in place.
    const int old_fd = ::open((dir / "config.bin").c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);
    ASSERT_TRUE(fsutil::replace_file(dir / "config.bin", "config.tmp", "zweite"));
    char buf[64] = {};
    // Reads from offset 0 through the descriptor opened before the replacement. Had the file been
    // rewritten in place, this would return the new text; after a rename the descriptor still
    // refers to the old inode.
    const ssize_t n = ::pread(old_fd, buf, sizeof buf, 0);
    ::close(old_fd);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "erste Fassung");
    EXPECT_EQ(read_file(dir / "config.bin"), "zweite");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.bin"});

    // Empty content is a valid replacement: the target becomes an empty file and is neither kept
    // nor refused.
    ASSERT_TRUE(fsutil::replace_file(dir / "config.bin", "config.tmp", ""));
    EXPECT_EQ(read_file(dir / "config.bin"), "");
}

TEST(ReplaceFile, FailuresLeaveTheTargetUnchanged) {
    TempDir dir;
    write_file(dir / "config.bin", "bisher");

    // The temporary name must be a plain file name beside the target. Empty, dot names and
    // anything with a slash are refused, and so is the target's own name, which would make the
    // temporary file and the target one and the same.
    for (const char* temp : {"", ".", "..", "sub/config.tmp", "config.bin"}) {
        auto r = fsutil::replace_file(dir / "config.bin", temp, "x");
        ASSERT_FALSE(r) << temp;
        EXPECT_EQ(r.error().code(), std::errc::invalid_argument) << temp;
    }

    auto missing_dir = fsutil::replace_file(dir / "fehlt" / "config.bin", "config.tmp", "x");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().code(), std::errc::no_such_file_or_directory);

    {
        // The text has 12 bytes, so at most the first four fit and the error comes with a partly
        // written temporary file.
        FileSizeLimit limit(4);  // as if the disk were full after four bytes
        auto full = fsutil::replace_file(dir / "config.bin", "config.tmp", "viel zu lang");
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().code(), std::errc::file_too_large);
    }

    fs::create_directory(dir / "config.neu");
    auto onto_dir = fsutil::replace_file(dir / "config.neu", "config.tmp", "x");
    ASSERT_FALSE(onto_dir);
    EXPECT_TRUE(fs::is_directory(dir / "config.neu"));

    // Checked once after all the failures above, so each of them has to leave both the old content
    // and no config.tmp.
    EXPECT_EQ(read_file(dir / "config.bin"), "bisher");
    EXPECT_FALSE(fs::exists(dir / "config.tmp"));
}

TEST(ReplaceFile, ReadOnlyFolderFailsWithoutChange) {
    if (running_as_root()) GTEST_SKIP() << "root writes into folders whose permission bits forbid it";
    TempDir dir;
    write_file(dir / "config.bin", "bisher");
    // Replacing a file needs write permission on its folder, not on the file. config.bin itself
    // stays writable here, so an implementation that fell back to writing in place would succeed
    // and be caught.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = fsutil::replace_file(dir / "config.bin", "config.tmp", "neu");
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::errc::permission_denied);
    EXPECT_EQ(read_file(dir / "config.bin"), "bisher");
}

// What stands under a name, and what a whole-file read of it answers: only a name with nothing
// under it is absent; links, FIFOs and directories are told apart and never read through.
TEST(ReadRegularFile, ReadsOnlyRegularFilesAndTellsAbsenceFromEverythingElse) {
    TempDir dir;
    write_file(dir / "file", "content");
    write_file(dir / "large", std::string(100, 'x'));
    test_support::create_symlink(dir / "file", dir / "link");
    test_support::create_symlink(dir / "gone", dir / "dangling");
    // Nobody opens the writing end, so a read that opened this pipe in the ordinary blocking way
    // would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    struct Case {
        const char* name;
        std::uint64_t limit;
        fsutil::EntryType type;
        int error;  // 0: the read gives the content
    };
    // The limit is inclusive: the 100 bytes of "large" pass with a limit of 100 and give EFBIG
    // with 99. A dangling link counts as a link, not as missing, because the name itself is taken.
    const Case cases[] = {
        {"file", fsutil::kNoSizeLimit, fsutil::EntryType::Regular, 0},
        {"large", 100, fsutil::EntryType::Regular, 0},
        {"large", 99, fsutil::EntryType::Regular, EFBIG},
        {"missing", fsutil::kNoSizeLimit, fsutil::EntryType::Absent, ENOENT},
        {"link", fsutil::kNoSizeLimit, fsutil::EntryType::Symlink, ELOOP},
        {"dangling", fsutil::kNoSizeLimit, fsutil::EntryType::Symlink, ELOOP},
        {"fifo", fsutil::kNoSizeLimit, fsutil::EntryType::Other, EINVAL},
        {"folder", fsutil::kNoSizeLimit, fsutil::EntryType::Directory, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} limit {}", c.name, c.limit));
        auto type = fsutil::entry_type(dir / c.name);
        ASSERT_TRUE(type);
        EXPECT_EQ(*type, c.type);
        auto bytes = fsutil::read_regular_file(dir / c.name, c.limit);
        if (c.error == 0) {
            ASSERT_TRUE(bytes) << bytes.error().system_text();
            EXPECT_EQ(*bytes, read_file(dir / c.name));
        } else {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error().code().value(), c.error);
            EXPECT_EQ(bytes.error().path(), dir / c.name);
            // Of all the errors in the table only ENOENT may count as absence; a caller that took
            // ELOOP or EFBIG for it would treat an existing entry as not there.
            EXPECT_EQ(fsutil::is_absent(bytes.error()), c.error == ENOENT);
        }
    }
    // A failure to look is no absence.
    auto beneath_file = fsutil::entry_type(dir / "file" / "x");
    // "file" is a regular file, so looking for x beneath it gives ENOTDIR. The lookup passes that
    // on as an error instead of answering Absent, and the read's error is not taken for absence
    // either.
    ASSERT_FALSE(beneath_file);
    EXPECT_EQ(beneath_file.error().code(), std::errc::not_a_directory);
    EXPECT_FALSE(fsutil::is_absent(fsutil::read_regular_file(dir / "file" / "x").error()));
}

}  // namespace
