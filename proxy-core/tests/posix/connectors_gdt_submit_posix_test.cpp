// Submitting and cancelling under what only POSIX systems have: a file-size limit in a forked
// child, and a folder that the user may not search.
#include "connectors_gdt_submit_test_util.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace submit_test;

// A child forked from this threaded test program may find the address sanitizer's allocator locked
// by another thread at the moment of the fork, and then waits for ever at its first allocation (seen
// once under load). The children's cases therefore run in the trees without that sanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_FORKED_CHILD_UNDER_ASAN() GTEST_SKIP() << "forked child of a threaded program under the address sanitizer"
#else
#define SKIP_FORKED_CHILD_UNDER_ASAN() (void)0
#endif

// The same with the kernel cutting the write short: a file size limit in a child process.
TEST_F(GdtSubmit, FileSizeLimitCutsTheWriteAndTheFileGoes) {
    SKIP_FORKED_CHILD_UNDER_ASAN();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100, 100};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        RequestLedger local;
        auto r = connectors::gdt::submit_exam_order(util::Uuid::new_v4(), order(), device(), local);
        ::_exit(!r && r.error().kind() == DavezizorError::Kind::Io && r.error().code().value() == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(request()));
    EXPECT_TRUE(start(util::Uuid::new_v4(), device()));
}

// "Could not look" is not "nothing there": an export directory that cannot be searched fails the
// cancel instead of reporting the request gone.
TEST_F(GdtSubmit, CancelInAnUnreadableExportDirectoryIsAnIoError) {
    SKIP_FORKED_CHILD_UNDER_ASAN();
    const auto sub = device({{"dateiname", "sub/A.GDT"}});
    const util::Uuid job = util::Uuid::new_v4();
    fs::create_directories(export_dir() / "sub");
    ASSERT_TRUE(start(job, sub));
    fs::permissions(export_dir() / "sub", fs::perms::none);
    // In a child, so that root can give up the right to search every folder.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
        auto r = connectors::gdt::cancel_request(job, records::JobPayload{order()}, sub, ledger);
        ::_exit(!r && r.error() == DavezizorError::io(std::error_code(EACCES, std::generic_category())) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    fs::permissions(export_dir() / "sub", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(export_dir() / "sub" / "A.GDT"));
    EXPECT_TRUE(ledger.written_by(export_dir() / "sub" / "A.GDT", job));
}

}  // namespace
