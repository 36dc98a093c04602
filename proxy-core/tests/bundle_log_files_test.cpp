// Which log files a bundle takes, in which order, and how much of each within the budget.
#include "test_support/platform.hpp"
#include "proxy_core/bundle/log_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle_test_util.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace bundle = proxy_core::bundle;
namespace fs = std::filesystem;
using bundle::LogFileRow;
using bundle_test::unix_time;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps just the names, so a test can compare the order of rows without spelling out paths and
// times.
std::vector<std::string> row_names(const std::vector<LogFileRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
}

TEST(BundleLogFiles, RowsAreOrderedNewestFirstThenByNameDescending) {
    // Expected order: c (20) leads, d and b share time 10 and so fall back to the name in
    // descending order, e (-30) is the last dated row, and z and a, which have no time, follow it.
    // A time before 1970 thus still ranks ahead of a missing one.
    std::vector<LogFileRow> rows = {
        {"a", {}, std::nullopt},  {"b", {}, unix_time(10)}, {"c", {}, unix_time(20)},
        {"d", {}, unix_time(10)}, {"z", {}, std::nullopt},  {"e", {}, unix_time(-30)},
    };
    bundle::sort_newest_first(rows);
    EXPECT_THAT(row_names(rows), ElementsAre("c", "d", "b", "e", "z", "a"));
}

TEST(BundleLogFiles, TheDatabaseTheConfigurationDirectoriesAndLinksNeverEnter) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    // Besides the configuration and the database itself, the names that SQLite gives its side
    // files are tried (-wal, -shm, -journal), since those can hold database pages too.
    for (const char* name : {"config.bin", "queue.sqlite", "queue.sqlite-wal", "queue.sqlite-shm",
                             "queue.sqlite-journal", "velmor-connect.2024-05-01.log"}) {
        test_support::write_file(logs / name, "x\n");
    }
    std::vector<std::string> expected{"velmor-connect.2024-05-01.log"};
#ifndef _WIN32
    // Where names are case-sensitive another case is another file, and it is taken.
    test_support::write_file(logs / "Queue.sqlite", "x\n");
    expected.insert(expected.begin(), "Queue.sqlite");
#endif
    // A directory with the name of a log file: the name alone must not be enough to be listed.
    fs::create_directory(logs / "velmor-connect.2024-05-02.log");
    // Where the system makes no links, the rest holds all the same.
    if (test_support::symlinks_supported()) {
        test_support::create_symlink(logs / "velmor-connect.2024-05-01.log", logs / "velmor-connect.2024-05-03.log");
    }

    // The database path given here lies outside the log directory, yet the copy inside it must
    // still be refused, so the exclusion cannot rest on comparing full paths.
    auto rows = bundle::collect_log_files(logs, dir / "queue.sqlite");
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> names = row_names(*rows);
    // The files were written moments apart, so their order by time is not fixed. Sorting by name
    // makes the comparison stable, and "Q" sorts before "v" in byte order, which is why the extra
    // name was put at the front.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);

    // A directory that does not exist is an error, not an empty list, so the caller can tell the
    // two apart.
    auto missing = bundle::collect_log_files(dir / "nope", dir / "queue.sqlite");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(BundleLogFiles, AFileOfExactlyTheBudgetIsTakenWholeAndTheRestIsLeftOut) {
    TempDir dir;
    test_support::write_file(dir / "new.log", "abc\ndef\n");
    test_support::write_file(dir / "old.log", "x");
    test_support::write_file(dir / "older.log", "");
    const std::vector<LogFileRow> rows = {{"new.log", dir / "new.log", unix_time(3)},
                                          {"old.log", dir / "old.log", unix_time(2)},
                                          {"older.log", dir / "older.log", unix_time(1)}};
    // new.log has exactly 8 bytes and uses up the budget. After that nothing more is taken, not
    // even the empty older.log, which would have cost nothing.
    const auto read = bundle::read_log_files(rows, 8);
    ASSERT_EQ(read.taken.size(), 1u);
    EXPECT_EQ(read.taken[0].data, "abc\ndef\n");
    EXPECT_THAT(read.tail, IsEmpty());
    EXPECT_THAT(read.left_out, ElementsAre("old.log", "older.log"));
    EXPECT_THAT(read.warnings, IsEmpty());
}

TEST(BundleLogFiles, AnEmptyFileCostsNothingAndAnUnreadableOneKeepsTheBudgetForTheNext) {
    TempDir dir;
    test_support::write_file(dir / "empty.log", "");
    test_support::write_file(dir / "next.log", "first line\nsecond line\n");
    // Listed, then gone before it was opened: the log writer pruned it in between.
    const std::vector<LogFileRow> rows = {{"empty.log", dir / "empty.log", unix_time(3)},
                                          {"pruned.log", dir / "pruned.log", unix_time(2)},
                                          {"next.log", dir / "next.log", unix_time(1)}};
    // empty.log and pruned.log leave the 15 bytes untouched. next.log has 23 bytes, its last 15
    // are "ne\nsecond line\n", and dropping the broken first line leaves 12.
    const auto read = bundle::read_log_files(rows, 15);
    ASSERT_EQ(read.taken.size(), 2u);
    EXPECT_EQ(read.taken[0].name, "empty.log");
    EXPECT_EQ(read.taken[0].data, "");
    EXPECT_EQ(read.taken[1].name, "next.log");
    EXPECT_EQ(read.taken[1].data, "second line\n") << "the last 15 bytes from their first whole line";
    EXPECT_THAT(read.tail, ElementsAre("next.log"));
    EXPECT_THAT(read.left_out, IsEmpty());
    // The unreadable file shows up only as a warning; it counts neither as taken nor as left out
    // by the budget.
    EXPECT_THAT(read.warnings,
                ElementsAre("Protokolldatei \"pruned.log\" nicht lesbar: Datei oder Verzeichnis nicht gefunden"));
}

TEST(BundleLogFiles, ATailStartsAtItsFirstWholeLine) {
    struct Case {
        std::string_view tail;
        std::string_view kept;
    };
    // Everything up to and including the first line feed is dropped. Without a line feed the text
    // stays whole, and if the only line feed is the last byte nothing remains.
    for (const Case& c : {Case{"rt of a line\nwhole\n", "whole\n"}, Case{"no line feed", "no line feed"},
                          Case{"ends here\n", ""}, Case{"\nstarts whole", "starts whole"}, Case{"", ""}}) {
        EXPECT_EQ(bundle::from_first_whole_line(c.tail), c.kept) << c.tail;
    }
}

}  // namespace
