/*
 * Runs the log writer against real temporary folders and reads back what lands on disk: day file
 * names, pruning, the change of file at UTC midnight, a full queue, and colour codes on console
 * and in file. Lines go in through FileWriter directly or through the logger that build_logging
 * returns. A separate thread writes them, so tests flush before they read a log file. A
 * ManualClock fixes the time where the date matters, and WriterGate stops the writer thread where
 * the fill level of the queue matters.
 */
#include "test_support/platform.hpp"
#include "proxy_core/log/console.hpp"
#include "proxy_core/log/file_writer.hpp"
#include "proxy_core/log/init.hpp"
#include "test_support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vlog = proxy_core::log;
using proxy_core::util::Clock;
using proxy_core::util::ManualClock;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using vlog::Level;

namespace {

// An upper limit for waits that should succeed. Condition waits end as soon as their predicate
// holds, so the length costs time only when something fails.
constexpr std::chrono::milliseconds kGenerous = 10s;
// 08:00 UTC, so midnight is exactly 16 hours away. It is later than all the February names day()
// gives, so today's file never shares a name with an old one.
const Clock::WallTime kMarch1 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 8h;

// A sorted set, because directory_iterator gives entries in no fixed order. Folders and links are
// listed by name as well as files.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Creates the files in this order, each with a later creation time than the one before (file
// systems keep coarse times, so a file born in the same tick is made again).
void create_in_order(const fs::path& dir, const std::vector<std::string>& names) {
    // Starts at the smallest value so that the first file passes the comparison below.
    std::chrono::nanoseconds previous = std::chrono::nanoseconds::min();
    for (const std::string& name : names) {
        const auto limit = std::chrono::steady_clock::now() + kGenerous;
        while (true) {
            write_file(dir / name, "alt\n");
            const auto created = vlog::creation_time(dir / name);
            // The ASSERT macros need a function returning void, so the helper reports failures
            // through gtest rather than a return value.
            ASSERT_TRUE(created);
            // Strictly later, because equal times would leave the pruning order undecided. If two
            // files are both born at tick 100, the second is removed and made again until it gets,
            // say, 104.
            if (created->since_epoch > previous) {
                previous = created->since_epoch;
                break;
            }
            // Removed first, since writing to an existing file would keep its old birth time and
            // the loop would make no progress.
            fs::remove(dir / name);
            ASSERT_LT(std::chrono::steady_clock::now(), limit);
            std::this_thread::sleep_for(1ms);
        }
    }
}

// day(3) is the name for 2026-02-03. The number sets only the date in the name; the creation time
// comes from the order in create_in_order.
std::string day(int d) { return vlog::log_file_name(std::chrono::sys_days{std::chrono::year{2026} / 2 / d}); }

// Holds the writer thread before its next batch until released.
class WriterGate {
public:
    // Counts the arrival before blocking, under the same mutex the test waits on, so an arrival
    // cannot be missed. Once the gate is open, later calls pass straight through.
    void wait_here() {
        std::unique_lock lock(mutex_);
        ++arrivals_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Counts arrivals since construction, not threads standing at the gate now. Returns false if
    // the count is not reached in time.
    bool wait_for_arrival(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGenerous, [&] { return arrivals_ >= count; });
    }
    // There is no way to close the gate again: every later batch runs freely.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    // Serves both directions, the arrival and the opening, which is why both sides use notify_all.
    std::condition_variable changed_;
    int arrivals_ = 0;
    bool open_ = false;
};

}  // namespace

// 08:00 plus 15:59 is 23:59, still the first of March; plus 16 hours is 00:00, which already
// belongs to the second.
TEST(LogFile, NamedByTheUtcDate) {
    EXPECT_EQ(vlog::log_file_name(kMarch1), "velmor-connect.2026-03-01.log");
    EXPECT_EQ(vlog::log_file_name(kMarch1 + 15h + 59min), "velmor-connect.2026-03-01.log");
    EXPECT_EQ(vlog::log_file_name(kMarch1 + 16h), "velmor-connect.2026-03-02.log");
}

// The creation order differs from the order of the dates in the names. In the first case day(3) is
// born first and must go; sorting by name would remove day(1) instead and fail.
TEST(LogFile, PruningKeepsSixOfTheNewestByCreationTime) {
    if (test_support::running_under_wine()) {
        GTEST_SKIP() << "Wine keeps no creation time of its own: it reports the last-write time";
    }
    struct Case {
        const char* what;
        std::vector<std::string> created;  // in order of creation, the oldest first
        std::set<std::string> deleted;
    };
    const std::vector<Case> cases = {
        {"seven: the oldest goes", {day(3), day(1), day(2), day(5), day(4), day(7), day(6)}, {day(3)}},
        {"nine: the oldest three go",
         {day(9), day(8), day(1), day(2), day(3), day(4), day(5), day(6), day(7)},
         {day(9), day(8), day(1)}},
        {"a hand-made copy counts",
         {"velmor-connect-notes.log", day(1), day(2), day(3), day(4), day(5), day(6)},
         {"velmor-connect-notes.log"}},
        {"six: nothing goes", {day(1), day(2), day(3), day(4), day(5), day(6)}, {}},
        {"other names do not count",
         {"velmor-connect.txt", "other.log", "velmor-connect.2026-02-01.log.gz", day(1), day(2), day(3), day(4), day(5),
          day(6)},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        create_in_order(dir.path(), c.created);
        // The oldest file was written to last: its modification time is the newest, its birth stays.
        if (vlog::creation_time(dir / c.created.front())->is_birth_time) {
            // Ordering by modification time would now spare this file and delete another. It is
            // touched only where a real birth time is reported, as elsewhere the change could
            // upset the order the case relies on.
            fs::last_write_time(dir / c.created.front(), fs::file_time_type::clock::now() + 1h);
        }
        std::vector<std::string> notices;
        vlog::prune_log_files(dir.path(), vlog::kMaxFiles, [&](std::string_view t) { notices.emplace_back(t); });
        std::set<std::string> expected(c.created.begin(), c.created.end());
        // What remains must be exactly the created names minus the deleted ones, so both a file
        // left behind and one removed too many fail the case.
        for (const std::string& gone : c.deleted) expected.erase(gone);
        EXPECT_EQ(names_in(dir.path()), expected);
        EXPECT_TRUE(notices.empty());
    }
}

TEST(LogFile, PruningSkipsWhatIsNoRegularFile) {
    TempDir dir;
    create_in_order(dir.path(), {day(1), day(2), day(3), day(4), day(5), day(6)});
    // The name fits the pattern of a log file, so only its being a folder can keep it out of the
    // count.
    fs::create_directory(dir / "velmor-connect.dir.log");
    // Where the system makes no links, the folder alone stands for what is no regular file.
    const bool link = test_support::symlinks_supported();
    if (link) test_support::create_symlink(dir / day(1), dir / "velmor-connect.link.log");
    vlog::prune_log_files(dir.path(), vlog::kMaxFiles, {});
    // Six files plus the folder make 7, plus the link 8. Had either been counted, there would be
    // more than six and the oldest file would be gone.
    EXPECT_EQ(names_in(dir.path()).size(), link ? 8u : 7u);

    // A folder that cannot be listed gives one notice through the callback, not an exception.
    std::vector<std::string> notices;
    vlog::prune_log_files(dir / "missing", vlog::kMaxFiles, [&](std::string_view t) { notices.emplace_back(t); });
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].starts_with("Logverzeichnis \"")) << notices[0];
}

// Both cases start with seven files and pruning leaves six. If today's file is missing, opening
// adds it and makes seven; if it is among the six, it is appended to and the count stays.
TEST(LogFile, OpeningPrunesThenAppendsToTheDaysFile) {
    struct Case {
        bool todays_file_present;
        std::size_t files_after;
    };
    for (const Case& c : {Case{false, 7}, Case{true, 6}}) {
        TempDir dir;
        const fs::path logs = dir / "a" / "logs";
        fs::create_directories(logs);
        std::vector<std::string> present = {day(1), day(2), day(3), day(4), day(5), day(6)};
        // Created last and therefore the newest, so today's file survives the pruning that comes
        // before it is opened.
        present.push_back(c.todays_file_present ? vlog::log_file_name(kMarch1) : day(7));
        create_in_order(logs, present);
        ManualClock clock(kMarch1);
        {
            // The writer lives only in this block, so it is gone before the folder is checked.
            auto writer = vlog::FileWriter::open(logs, clock);
            ASSERT_TRUE(writer) << writer.error().display();
            ASSERT_TRUE((*writer)->push("neu\n"));
            ASSERT_TRUE((*writer)->flush(kGenerous));
        }
        const auto names = names_in(logs);
        EXPECT_EQ(names.size(), c.files_after);
        EXPECT_FALSE(names.contains(day(1)));
        EXPECT_EQ(read_file(logs / vlog::log_file_name(kMarch1)), c.todays_file_present ? "alt\nneu\n" : "neu\n");
    }
}

// Six old files and the first day's file make seven. At the change of day pruning removes day(1),
// and the new file brings the count back to seven.
TEST(LogFile, FirstLineAfterUtcMidnightGoesIntoTheNewDaysFileAfterPruning) {
    TempDir dir;
    create_in_order(dir.path(), {day(1), day(2), day(3), day(4), day(5), day(6)});
    // One second before midnight, so the advance by 1s below lands exactly on 00:00.
    ManualClock clock(kMarch1 + 15h + 59min + 59s);
    auto writer = vlog::FileWriter::open(dir.path(), clock);
    ASSERT_TRUE(writer);
    (*writer)->push("vor Mitternacht\n");
    // The first line has to be written before the clock moves, so that it belongs to the first of
    // March.
    ASSERT_TRUE((*writer)->flush(kGenerous));
    EXPECT_EQ(names_in(dir.path()).size(), 7u);

    clock.advance(1s);
    (*writer)->push("nach Mitternacht\n");
    (*writer)->push("noch einer\n");
    ASSERT_TRUE((*writer)->flush(kGenerous));
    const auto names = names_in(dir.path());
    EXPECT_EQ(names.size(), 7u);
    EXPECT_FALSE(names.contains(day(1)));
    EXPECT_EQ(read_file(dir / "velmor-connect.2026-03-01.log"), "vor Mitternacht\n");
    EXPECT_EQ(read_file(dir / "velmor-connect.2026-03-02.log"), "nach Mitternacht\nnoch einer\n");
}

// The log folder and its files are the user's alone under the usual umask, also a day's file an
// older build made readable for everyone.
TEST(LogFile, FullQueueDropsTheNewestLineWithoutWaiting) {
    TempDir dir;
    ManualClock clock(kMarch1);
    // Shared between the test and the callback stored in the options, so the gate lives as long as
    // either holds it.
    auto gate = std::make_shared<WriterGate>();
    vlog::FileWriterOptions options;
    options.before_batch = [gate] { gate->wait_here(); };
    auto opened = vlog::FileWriter::open(dir.path(), clock, options);
    ASSERT_TRUE(opened);
    auto& writer = **opened;

    // The first line is taken by the writer, which then stands at the gate.
    ASSERT_TRUE(writer.push("0\n"));
    // Without this wait the first line could still occupy a place in the queue, and the last push
    // of the loop below would be refused.
    ASSERT_TRUE(gate->wait_for_arrival(1));
    for (std::size_t i = 1; i <= vlog::kQueueCapacity; ++i) ASSERT_TRUE(writer.push(std::to_string(i) + "\n"));
    // The refused push returns false at once and is counted in dropped().
    EXPECT_FALSE(writer.push("zu viel\n"));
    EXPECT_EQ(writer.dropped(), 1u);
    // While the writer stands, a flush runs out of time and says so.
    EXPECT_FALSE(writer.flush(20ms));

    gate->open();
    ASSERT_TRUE(writer.flush(kGenerous));
    const std::string text = read_file(dir / vlog::log_file_name(kMarch1));
    // The line held at the gate plus a full queue: 1 + 128000 lines.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), vlog::kQueueCapacity + 1);
    EXPECT_TRUE(text.starts_with("0\n1\n2\n"));
    // The last accepted number closes the file, which shows that the newest line was dropped and
    // not an older one.
    EXPECT_TRUE(text.ends_with("\n128000\n"));
    EXPECT_EQ(text.find("zu viel"), std::string::npos);
    // Once there is room again, lines are taken.
    EXPECT_TRUE(writer.push("wieder\n"));
}

TEST(LogFile, FlushWritesWhatIsQueuedWithinTheLimit) {
    TempDir dir;
    vlog::LoggingEnvironment env;
    std::FILE* console = test_support::open_c_file(dir / "console.txt", "wb");
    ASSERT_NE(console, nullptr);
    {
        auto setup = vlog::build_logging(dir / "logs", env, proxy_core::util::system_clock(), console, {});
        ASSERT_FALSE(setup.warning);
        for (int i = 0; i < 5000; ++i) setup.logger->event(Level::Info, "proxy_core::engine", "Zeile", {{"n", i}});
        EXPECT_TRUE(setup.logger->flush(500ms));
        // Read while the logger and its writer thread still run: nothing waits for the destructor.
        const auto files = names_in(dir / "logs");
        ASSERT_EQ(files.size(), 1u);
        const std::string text = read_file(dir / "logs" / *files.begin());
        // One newline for each event, so none was lost and none was split.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5000);
        EXPECT_NE(text.find(" INFO proxy_core::engine: Zeile n=4999\n"), std::string::npos);
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
    // Closed only after the block has destroyed the logger, which was given this stream to write
    // to.
    std::fclose(console);
    // The console had colours (NO_COLOR unset), the file never.
    EXPECT_NE(read_file(dir / "console.txt").find("\x1b[32m INFO\x1b[0m"), std::string::npos);
}

TEST(LogFile, LinesOfManyThreadsStayWhole) {
    TempDir dir;
    std::FILE* console = test_support::open_c_file(dir / "console.txt", "wb");
    ASSERT_NE(console, nullptr);
    auto setup = vlog::build_logging(dir / "logs", {std::nullopt, std::string("1")}, proxy_core::util::system_clock(),
                                     console, {});
    ASSERT_FALSE(setup.warning);
    // Together 8000 lines, far below the queue's capacity, so no line should be dropped however
    // slow the writer is.
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop variable changes; the rest may be captured
        // by reference, as the threads are joined before it goes away.
        threads.emplace_back([&, t] {
            // The span is opened inside the thread, and its name and field must prefix that
            // thread's events only. A mix-up between threads would show as two different numbers
            // in one line.
            vlog::Span span(*setup.logger, Level::Info, "proxy_core::engine", "job.dispatch", {{"thread", t}});
            for (int i = 0; i < kLines; ++i) {
                setup.logger->event(Level::Info, "proxy_core::engine", "Zeile", {{"thread", t}, {"n", i}});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(setup.logger->flush(kGenerous));
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir / "logs")) text += read_file(entry.path());
    std::vector<int> seen(kThreads, 0);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // The text must end with a newline; a cut last line fails here.
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // The search text is 8 characters long, so this is the digit right after it. One digit is
        // enough for thread numbers 0 to 3.
        const int t = line[line.find("{thread=") + 8] - '0';
        // Checked before t is used as an index into seen.
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Lines of different threads may alternate, but each thread's own must come in order:
        // seen[t] is the next n expected, so the third line of thread 2 must carry n=2. A lost,
        // doubled or swapped line breaks the match. The doubled braces are fmt's escape for single
        // ones.
        EXPECT_TRUE(line.ends_with(
            fmt::format("job.dispatch{{thread={}}}: proxy_core::engine: Zeile thread={} n={}", t, t, seen[t])))
            << line;
        ++seen[t];
    }
    EXPECT_EQ(seen, std::vector<int>(kThreads, kLines));
    // The logger must be gone before the stream it writes to is closed.
    setup.logger.reset();
    std::fclose(console);
}

// Each case puts something in the way of the folder or the day's file. build_logging must then
// still return a working logger, along with a warning that names the step that failed.
TEST(LogFile, UnusableLogFilesGiveTheWarningAndTheConsoleGoesOn) {
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& base);
        const char* log_dir;
        const char* warning;
    };
    const Case cases[] = {
        {"the log directory is a regular file", [](const fs::path& base) { write_file(base / "logs", "x"); }, "logs",
         "Logverzeichnis konnte nicht angelegt werden: "},
        {"a parent is a regular file", [](const fs::path& base) { write_file(base / "logs", "x"); }, "logs/sub",
         "Logverzeichnis konnte nicht angelegt werden: "},
        {"the day's file is a directory",
         [](const fs::path& base) { fs::create_directories(base / "logs" / vlog::log_file_name(kMarch1)); }, "logs",
         "Logdatei konnte nicht geöffnet werden: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.prepare(dir.path());
        // The fixed time makes the day's file name match the folder one case prepares, and makes
        // the console timestamp below exact.
        ManualClock clock(kMarch1);
        std::FILE* console = test_support::open_c_file(dir / "console.txt", "wb");
        ASSERT_NE(console, nullptr);
        std::string warning;
        {
            const vlog::LoggingEnvironment env{std::nullopt, std::string("1")};
            auto setup = vlog::build_logging(dir / c.log_dir, env, clock, console, {});
            ASSERT_TRUE(setup.warning);
            warning = *setup.warning;
            EXPECT_TRUE(warning.starts_with(c.warning)) << warning;
            EXPECT_GT(warning.size(), std::string_view(c.warning).size());  // the system's reason follows
            setup.logger->event(Level::Warn, "velmor_daveziz_lib", warning);
            // With no usable log file, flush must still succeed rather than run out of time.
            EXPECT_TRUE(setup.logger->flush(kGenerous));
        }
        std::fclose(console);
        // NO_COLOR set: no colour codes on the console either.
        EXPECT_EQ(read_file(dir / "console.txt"),
                  "2026-03-01T08:00:00.000000Z  WARN velmor_daveziz_lib: " + warning + "\n");
    }
}

TEST(LogFile, ColoursFollowNoColor) {
    struct Case {
        std::optional<std::string> no_color;
        bool colours;
    };
    // The value need not be 1: free text and a two-byte letter turn colours off too, while bytes
    // that do not form valid UTF-8 leave them on, as if the variable were unset.
    const Case cases[] = {
        {std::nullopt, true}, {"", true},
        {"1", false},         {"ja bitte", false},
        {"\xc3\xa4", false},  {"\xff", true},  // not UTF-8
        {"\xc3", true},       {"\xed\xa0\x80", true},  // a cut sequence, a surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vlog::colours_wanted(c.no_color), c.colours) << c.no_color.value_or("(unset)");
    }
}
