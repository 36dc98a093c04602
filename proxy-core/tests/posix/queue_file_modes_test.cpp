#include "proxy_core/queue/queue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "proxy_core/util/uuid.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using proxy_core::queue::Queue;
using proxy_core::util::Uuid;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class QueueFileModes : public ::testing::Test {
protected:
    void SetUp() override { old_ = ::umask(022); }
    void TearDown() override { ::umask(old_); }
    mode_t old_ = 0;
    test_support::TempDir dir;
    fs::path path = dir / "queue.sqlite";
};

}  // namespace

// The database and SQLite's -wal and -shm hold patient data: 0600 from the first open on and after
// writes, under the usual umask.
TEST_F(QueueFileModes, ANewQueueAndItsJournalsAreTheUsersAlone) {
    auto q = Queue::open(path);
    ASSERT_TRUE(q) << q.error().display();
    ASSERT_TRUE(q->insert_job(Uuid::new_v4(), "dev", R"({"type":"exam_order"})", 1, "t"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path file = path;
        file += suffix;
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(mode_of(file), 0600u) << file;
    }
}

// Files an older build left readable for everyone lose group's and others' rights when the queue
// opens, and keep what they hold.
TEST_F(QueueFileModes, AnOlderBuildsFilesAreTightenedAtOpen) {
    {
        auto q = Queue::open(path);
        ASSERT_TRUE(q);
        ASSERT_TRUE(q->insert_job(Uuid::new_v4(), "dev", "{}", 1, "t"));
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path file = path;
        file += suffix;
        if (fs::exists(file)) fs::permissions(file, fs::perms(0644));
    }
    auto q = Queue::open(path);
    ASSERT_TRUE(q) << q.error().display();
    ASSERT_TRUE(q->insert_job(Uuid::new_v4(), "dev", "{}", 2, "t"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path file = path;
        file += suffix;
        if (fs::exists(file)) {
            EXPECT_EQ(mode_of(file), 0600u) << file;
        }
    }
    auto jobs = q->open_jobs_for_tenants({"t"}, {proxy_core::queue::JobStatus::Received});
    ASSERT_TRUE(jobs);
    EXPECT_EQ(jobs->size(), 2u);
}
