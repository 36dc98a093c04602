// The log folder's and files' mode bits, which only POSIX systems have (Windows files take their
// folder's access list).
#include "proxy_core/log/file_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "proxy_core/util/clock.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace vlog = proxy_core::log;
using proxy_core::util::Clock;
using proxy_core::util::ManualClock;
using test_support::TempDir;

// Opens a log writer on a folder and a first day's file that both already exist with wider rights,
// writes one line on each of two days, and then reads the mode bits of the folder and both files.
constexpr std::chrono::milliseconds kGenerous = 10s;
// sys_days plus 8h is 08:00 UTC, so kMarch1 + 24h falls on 2 March and gives the second file name.
const Clock::WallTime kMarch1 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 8h;

TEST(LogFile, FolderAndFilesAreTheUsersAlone) {
    // With 022 a file asked for as 0666 would come out as 0644, so the umask alone does not give
    // 0600.
    const mode_t old = ::umask(022);
    TempDir dir;
    const auto logs = dir / "logs";
    std::filesystem::create_directory(logs);
    std::filesystem::permissions(logs, std::filesystem::perms(0755));
    ManualClock clock(kMarch1);
    const auto first = logs / vlog::log_file_name(kMarch1);
    const auto second = logs / vlog::log_file_name(kMarch1 + 24h);
    { std::ofstream(first) << "alt\n"; }
    std::filesystem::permissions(first, std::filesystem::perms(0644));
    auto writer = vlog::FileWriter::open(logs, clock);
    ASSERT_TRUE(writer);
    (*writer)->push("eine Zeile\n");
    ASSERT_TRUE((*writer)->flush(kGenerous));
    // The first line was flushed before the clock moves, so the second is the first one of the new
    // day.
    clock.advance(24h);
    (*writer)->push("am naechsten Tag\n");
    ASSERT_TRUE((*writer)->flush(kGenerous));
    ::umask(old);
    const auto mode = [](const std::filesystem::path& p) {
        return static_cast<unsigned>(std::filesystem::status(p).permissions());
    };
    EXPECT_EQ(mode(logs), 0700u);
    EXPECT_EQ(mode(first), 0600u);
    EXPECT_EQ(mode(second), 0600u);
}

}  // namespace
