#include "proxy_core/fsutil/private_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "proxy_core/fsutil/spool.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using proxy_core::fsutil::make_private_tree;
using proxy_core::fsutil::spool_attachment;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void write(const fs::path& p, const char* text) { std::ofstream(p) << text; }

// Under the usual umask, as the program runs for staff.
class UsualUmask : public ::testing::Test {
protected:
    void SetUp() override { old_ = ::umask(022); }
    void TearDown() override { ::umask(old_); }
    mode_t old_ = 0;
};

}  // namespace

// A data directory an older build left open to everyone becomes the user's alone at start; a link
// inside is neither followed nor changed, so a folder elsewhere keeps its mode.
TEST_F(UsualUmask, AnOlderBuildsDataDirectoryIsTightenedAtStart) {
    test_support::TempDir root;
    const fs::path data = root / "daten";
    const fs::path elsewhere = root / "woanders";
    fs::create_directories(data / "spool" / "r-1");
    fs::create_directories(data / "logs");
    fs::create_directory(elsewhere);
    write(data / "queue.sqlite", "x");
    write(data / "queue.sqlite-wal", "x");
    write(data / "spool" / "r-1" / "befund.pdf", "x");
    write(data / "logs" / "velmor-connect.2026-03-01.log", "x");
    fs::permissions(data / "spool" / "r-1" / "befund.pdf", fs::perms(0755));
    fs::create_directory_symlink(elsewhere, data / "link");
    ASSERT_EQ(mode_of(data), 0755u);
    ASSERT_EQ(mode_of(data / "queue.sqlite"), 0644u);

    auto done = make_private_tree(data);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->skipped, 0u);
    for (const fs::path& dir : {data, data / "spool", data / "spool" / "r-1", data / "logs"}) {
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    for (const fs::path& file :
         {data / "queue.sqlite", data / "queue.sqlite-wal", data / "logs" / "velmor-connect.2026-03-01.log"}) {
        EXPECT_EQ(mode_of(file), 0600u) << file;
    }
    EXPECT_EQ(mode_of(data / "spool" / "r-1" / "befund.pdf"), 0700u);  // the owner's rights stay as they were
    EXPECT_EQ(mode_of(elsewhere), 0755u);

    // A missing data directory is created private, and a second start finds nothing to do.
    const fs::path fresh = root / "neu" / "daten";
    ASSERT_TRUE(make_private_tree(fresh));
    EXPECT_EQ(mode_of(fresh), 0700u);
    auto again = make_private_tree(data);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tightened, 0u);
}

// A spooled copy and its folders are the user's alone whatever the device's file allowed.
TEST_F(UsualUmask, SpooledCopiesAreTheUsersAlone) {
    test_support::TempDir root;
    const fs::path source = root / "BEFUND.PDF";
    write(source, "%PDF");
    fs::permissions(source, fs::perms(0644));
    const fs::path spool = root / "spool";
    fs::create_directory(spool);
    auto copied = spool_attachment(spool, "r-1", source);
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(mode_of(spool), 0700u);
    EXPECT_EQ(mode_of(spool / "r-1"), 0700u);
    EXPECT_EQ(mode_of(*copied), 0600u);
}

// IT moved the data folder to another disk and left a link at its place: the folder the link leads
// to becomes the user's alone, what links inside it point to keeps its mode, and a folder that
// cannot be read is counted while the walk goes on with the others.
TEST_F(UsualUmask, ADataFolderReachedThroughALinkIsTightenedPastAnUnreadableFolder) {
    test_support::TempDir root;
    fs::permissions(root.path(), fs::perms(0755));  // the child below runs as another user
    const fs::path moved = root / "laufwerk-d" / "daten";
    const fs::path elsewhere = root / "woanders";
    fs::create_directories(moved / "logs");
    fs::create_directories(moved / "a-gesperrt");
    fs::create_directories(moved / "z-spool" / "r-1");
    fs::create_directory(elsewhere);
    write(moved / "queue.sqlite", "x");
    write(moved / "z-spool" / "r-1" / "befund.pdf", "x");
    write(elsewhere / "fremd.txt", "x");
    fs::create_directory_symlink(elsewhere, moved / "ordner-link");
    fs::create_symlink(elsewhere / "fremd.txt", moved / "datei-link");
    const fs::path data = root / "daten";
    fs::create_directory_symlink(moved, data);
    // The superuser may read any folder: the walk runs as an ordinary user, who owns the tree.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        }
    }
    fs::permissions(moved / "a-gesperrt", fs::perms::none);
    ASSERT_EQ(mode_of(moved), 0755u);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
        auto done = make_private_tree(data);
        ::_exit(done ? static_cast<int>(std::min<std::size_t>(done->skipped, 50)) : 101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    fs::permissions(moved / "a-gesperrt", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);  // the unreadable folder, and only it

    EXPECT_EQ(mode_of(moved), 0700u);
    for (const fs::path& dir : {moved / "logs", moved / "z-spool", moved / "z-spool" / "r-1"}) {
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    EXPECT_EQ(mode_of(moved / "queue.sqlite"), 0600u);
    EXPECT_EQ(mode_of(moved / "z-spool" / "r-1" / "befund.pdf"), 0600u);
    EXPECT_EQ(mode_of(elsewhere), 0755u);
    EXPECT_EQ(mode_of(elsewhere / "fremd.txt"), 0644u);
}
