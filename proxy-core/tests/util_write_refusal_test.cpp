/*
 * Checks how a refused write reaches whoever watches the folder it fell in. A RefusalWatch ties a
 * folder to a callback for as long as the object lives, and report_refused_write() runs the
 * callback when the reported path is that folder or lies beneath it. Which error codes count as a
 * refusal is a separate question, put to is_write_refusal().
 */
#include "proxy_core/util/write_refusal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "proxy_core/util/system_error.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using proxy_core::util::RefusalWatch;
using proxy_core::util::report_refused_write;

TEST(WriteRefusal, AWatchIsToldOfRefusalsInItsFolderAndBeneathOnly) {
    const fs::path data = fs::path("/srv") / "praxis" / "daten";
    struct Case {
        fs::path reported;
        bool told;
    };
    // Paths are compared by whole components after ".." is resolved: logs/../config.bin stays
    // inside the folder, while ../export leaves it although its text begins with the folder's
    // path.
    const std::vector<Case> cases = {
        {data / "queue.sqlite", true},
        {data / "spool" / "abc" / "befund.pdf", true},
        {data, true},
        {data / "logs" / ".." / "config.bin", true},
        {fs::path("/srv") / "praxis" / "daten2" / "queue.sqlite", false},  // a name that only begins alike
        {fs::path("/srv") / "praxis" / "queue.sqlite", false},
        {data / ".." / "export" / "EXPORT.GDT", false},
        {fs::path("daten") / "queue.sqlite", false},
        {fs::path(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported.string());
        std::atomic<int> told{0};
        // Each case has its own counter and watch, so a report counts 0 or 1 whatever the earlier
        // cases did.
        RefusalWatch watch(data, [&] { ++told; });
        report_refused_write(c.reported);
        EXPECT_EQ(told.load(), c.told ? 1 : 0);
    }
}

// Writers may name their file by its resolved path (SQLite does): the folder's canonical form
// counts too.
TEST(WriteRefusal, TheFolderIsMatchedInItsCanonicalFormTooAndNotAfterTheWatchEnds) {
    test_support::TempDir dir;
    fs::create_directories(dir.path() / "wirklich");
    std::error_code ec;
    fs::create_directory_symlink(dir.path() / "wirklich", dir.path() / "verweis", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    std::atomic<int> told{0};
    {
        RefusalWatch watch(dir.path() / "verweis", [&] { ++told; });
        // The watch was given the link, but this path goes through the link's target, so only the
        // canonical form of the folder can match it.
        report_refused_write(fs::canonical(dir.path() / "wirklich") / "queue.sqlite");
        report_refused_write(dir.path() / "verweis" / "config.bin");
        EXPECT_EQ(told.load(), 2);
    }
    // The watch ended with the block above, so the same report that counted before must leave the
    // counter at 2.
    report_refused_write(dir.path() / "verweis" / "config.bin");
    EXPECT_EQ(told.load(), 2);
}

TEST(WriteRefusal, NoRoomAReadOnlyMediumAndNoPermissionAreRefusals) {
    using proxy_core::util::errno_code;
    using proxy_core::util::is_write_refusal;
    EXPECT_TRUE(is_write_refusal(errno_code(ENOSPC)));
    EXPECT_TRUE(is_write_refusal(errno_code(EROFS)));
    EXPECT_TRUE(is_write_refusal(errno_code(EACCES)));
    EXPECT_TRUE(is_write_refusal(errno_code(EPERM)));
    EXPECT_FALSE(is_write_refusal(errno_code(ENOENT)));
    EXPECT_FALSE(is_write_refusal(errno_code(EIO)));
    EXPECT_FALSE(is_write_refusal(std::error_code()));
}

}  // namespace
