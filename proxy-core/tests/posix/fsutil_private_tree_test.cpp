#include "proxy_core/fsutil/private_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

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
