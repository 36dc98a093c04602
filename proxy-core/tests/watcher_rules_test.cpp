#include "test_support/platform.hpp"
#include "proxy_core/watcher/candidate.hpp"
#include "proxy_core/watcher/probe.hpp"
#include "proxy_core/watcher/watcher.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace proxy_core::watcher;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kInterval = std::chrono::steady_clock::duration(100ms);
const Instant t0 = Instant{} + 1h;

FileMeta meta(std::uintmax_t size, long long mtime_ns = 1, std::uint64_t inode = 7) {
    return FileMeta{size, WriteTime(mtime_ns), FileId{1, inode}};
}

// A file copied in one step: listed, settled once after one interval, probed after the next.
TEST(WatcherCandidate, OneStepCopyIsProbedAfterTwoIntervals) {
    Candidate c = Candidate::first_seen(meta(10), t0);
    EXPECT_EQ(advance(c, meta(10), t0 + kInterval / 2, kInterval), Step::Settling) << "faster polls do not count";
    EXPECT_EQ(c.stable_count, 0);
    EXPECT_EQ(advance(c, meta(10), t0 + kInterval, kInterval), Step::Settling);
    EXPECT_EQ(c.stable_count, 1);
    EXPECT_EQ(advance(c, meta(10), t0 + kInterval + kInterval / 2, kInterval), Step::Settling);
    EXPECT_EQ(advance(c, meta(10), t0 + 2 * kInterval, kInterval), Step::Probe);
    EXPECT_EQ(c.stable_count, 2);
}

TEST(WatcherCandidate, GrowingFileIsNeverProbedUntilItStops) {
    Candidate c = Candidate::first_seen(meta(1), t0);
    Instant now = t0;
    for (std::uintmax_t size = 2; size < 20; ++size) {
        now += kInterval;
        EXPECT_EQ(advance(c, meta(size), now, kInterval), Step::Settling);
        EXPECT_EQ(c.stable_count, 0);
    }
    EXPECT_EQ(advance(c, meta(19), now + kInterval, kInterval), Step::Settling);
    EXPECT_EQ(advance(c, meta(19), now + 2 * kInterval, kInterval), Step::Probe);
}

TEST(WatcherCandidate, SameSizeNewWriteTimeDoesNotRestartSettling) {
    Candidate c = Candidate::first_seen(meta(10, 1), t0);
    EXPECT_EQ(advance(c, meta(10, 2), t0 + kInterval, kInterval), Step::Settling);
    EXPECT_EQ(c.stable_count, 1);
    EXPECT_EQ(c.modified, WriteTime(2));
    EXPECT_EQ(advance(c, meta(10, 3), t0 + 2 * kInterval, kInterval), Step::Probe);
}

TEST(WatcherCandidate, HandledFileIsLeftAloneUntilSizeTimeOrIdentityChanges) {
    struct Case {
        const char* what;
        FileMeta now;
        Step expected;
    };
    const std::vector<Case> cases{
        {"unchanged", meta(10, 5), Step::Settling},
        {"new size", meta(11, 5), Step::Replaced},
        {"new write time", meta(10, 6), Step::Replaced},
        {"another file renamed into place, same size and time", meta(10, 5, 8), Step::Replaced},
        {"metadata gone", FileMeta{}, Step::Replaced},
    };
    for (const auto& tc : cases) {
        Candidate c = Candidate::first_seen(meta(10, 5), t0);
        c.handled = true;
        c.stable_count = 2;
        c.open_failures = 3;
        EXPECT_EQ(advance(c, tc.now, t0 + 10 * kInterval, kInterval), tc.expected) << tc.what;
        if (tc.expected == Step::Replaced) {
            EXPECT_FALSE(c.handled) << tc.what;
            EXPECT_EQ(c.stable_count, 0) << tc.what;
            EXPECT_EQ(c.open_failures, 0u) << tc.what;
            EXPECT_EQ(c.last_change, t0 + 10 * kInterval) << tc.what;
            // A replaced file settles again from scratch.
            EXPECT_EQ(advance(c, tc.now, t0 + 11 * kInterval, kInterval), Step::Settling) << tc.what;
            EXPECT_EQ(advance(c, tc.now, t0 + 12 * kInterval, kInterval), Step::Probe) << tc.what;
        }
    }
}

// A file that changes identity while it settles is another file: settling starts again.
TEST(WatcherCandidate, AnotherFileUnderTheNameRestartsSettling) {
    Candidate c = Candidate::first_seen(meta(10, 1, 7), t0);
    EXPECT_EQ(advance(c, meta(10, 1, 7), t0 + kInterval, kInterval), Step::Settling);
    EXPECT_EQ(c.stable_count, 1);
    EXPECT_EQ(advance(c, meta(10, 1, 8), t0 + 2 * kInterval, kInterval), Step::Settling);
    EXPECT_EQ(c.stable_count, 0);
    EXPECT_EQ(advance(c, meta(10, 1, 8), t0 + 3 * kInterval, kInterval), Step::Settling);
    EXPECT_EQ(advance(c, meta(10, 1, 8), t0 + 4 * kInterval, kInterval), Step::Probe);
}

// A handed-over file whose owner asks to see it again stays handled until the instant it named,
// then settles and is probed like a new one.
TEST(WatcherCandidate, ARetryInstantMakesAHandledFileANewCandidateOnceItHasPassed) {
    Candidate c = Candidate::first_seen(meta(10), t0);
    c.handled = true;
    c.stable_count = 2;
    c.retry_at = t0 + 5 * kInterval;
    EXPECT_EQ(advance(c, meta(10), t0 + 4 * kInterval, kInterval), Step::Settling);
    EXPECT_TRUE(c.handled);
    EXPECT_EQ(advance(c, meta(10), t0 + 5 * kInterval, kInterval), Step::Retry);
    EXPECT_FALSE(c.handled);
    EXPECT_FALSE(c.retry_at.has_value());
    EXPECT_EQ(c.stable_count, 0);
    EXPECT_EQ(advance(c, meta(10), t0 + 6 * kInterval, kInterval), Step::Settling);
    EXPECT_EQ(advance(c, meta(10), t0 + 7 * kInterval, kInterval), Step::Probe);
}

TEST(WatcherCandidate, ThirdOpenFailureGivesUpAndRetriesWaitASettlingPeriod) {
    Candidate c = Candidate::first_seen(meta(10), t0);
    Instant now = t0 + kInterval;
    ASSERT_EQ(advance(c, meta(10), now, kInterval), Step::Settling);
    for (unsigned attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(advance(c, meta(10), now + kInterval / 2, kInterval), Step::Settling) << "retry only after a period";
        now += kInterval;
        ASSERT_EQ(advance(c, meta(10), now, kInterval), Step::Probe) << attempt;
        EXPECT_EQ(record_open_failure(c), attempt == 3);
    }
    EXPECT_TRUE(c.handled);
    EXPECT_EQ(advance(c, meta(10), now + kInterval, kInterval), Step::Settling);
}

// A held file is no failed open: it is probed period after period and given up only once the held
// limit has passed since it was first found held.
TEST(WatcherCandidate, AHeldFileIsGivenUpOnlyPastTheHeldLimit) {
    Candidate c = Candidate::first_seen(meta(10), t0);
    Instant now = t0 + kInterval;
    ASSERT_EQ(advance(c, meta(10), now, kInterval), Step::Settling);
    for (int probe = 0; probe < 10; ++probe) {
        now += kInterval;
        ASSERT_EQ(advance(c, meta(10), now, kInterval), Step::Probe) << probe;
        EXPECT_FALSE(record_held(c, now, 10 * kInterval)) << probe;
        EXPECT_EQ(c.open_failures, 0u);
    }
    EXPECT_FALSE(c.handled);
    now += kInterval;
    ASSERT_EQ(advance(c, meta(10), now, kInterval), Step::Probe);
    EXPECT_TRUE(record_held(c, now, 10 * kInterval));
    EXPECT_TRUE(c.handled);
}

TEST(WatcherCandidate, StableCountStopsAt255) {
    Candidate c = Candidate::first_seen(meta(10), t0);
    Instant now = t0;
    for (int i = 0; i < 300; ++i) {
        now += kInterval;
        (void)advance(c, meta(10), now, kInterval);
    }
    EXPECT_EQ(c.stable_count, 255);
    EXPECT_EQ(advance(c, meta(10), now + kInterval, kInterval), Step::Probe);
}

// The loop wakes for a candidate's settling step when it falls due, so a file listed by an early
// poll (a notification) is taken two intervals after that listing, not up to an interval later at
// the next timed poll; other polls between do not push it back.
TEST(WatcherSchedule, ACandidateIsLookedAtWhenItsPeriodIsOver) {
    // Listed at a notification's poll at t0 + 20 ms, between timed polls of a 100 ms interval.
    Candidate c = Candidate::first_seen(meta(10), t0 + 20ms);
    EXPECT_EQ(next_due(c, kInterval), t0 + 120ms);
    // Another notification's poll at t0 + 60 ms would put the timed poll at t0 + 160 ms.
    const auto gap = std::chrono::steady_clock::duration(5ms);
    EXPECT_EQ(next_poll_at(t0 + 60ms, t0 + 61ms, kInterval, gap, next_due(c, kInterval)), t0 + 120ms);
    ASSERT_EQ(advance(c, meta(10), t0 + 120ms, kInterval), Step::Settling);
    EXPECT_EQ(next_due(c, kInterval), t0 + 220ms);
    EXPECT_EQ(advance(c, meta(10), t0 + 220ms, kInterval), Step::Probe);
    c.handled = true;
    EXPECT_FALSE(next_due(c, kInterval).has_value()) << "a handled file waits for the timed poll";
}

TEST(WatcherSchedule, EarlyPollsKeepTheGapAndTheTimedPollStaysTheLatest) {
    const auto gap = std::chrono::steady_clock::duration(5ms);
    struct Case {
        const char* what;
        std::optional<Instant> due;
        Instant expected;
    };
    // A poll that began at t0 and ended at t0 + 1 ms.
    const std::vector<Case> cases{
        {"nothing due: the timed poll", std::nullopt, t0 + 1ms + kInterval},
        {"due after the timed poll", t0 + 500ms, t0 + 1ms + kInterval},
        {"due before it", t0 + 40ms, t0 + 40ms},
        {"due within the gap: at its end", t0 + 2ms, t0 + gap},
        {"overdue: at the gap's end", t0 - 10ms, t0 + gap},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(next_poll_at(t0, t0 + 1ms, kInterval, gap, tc.due), tc.expected) << tc.what;
    }
    // The gap grows with the poll's cost, between its floor and its ceiling.
    EXPECT_EQ(notification_gap(10us, 5ms, 20, 50ms), std::chrono::steady_clock::duration(5ms));
    EXPECT_EQ(notification_gap(1ms, 5ms, 20, 50ms), std::chrono::steady_clock::duration(20ms));
    EXPECT_EQ(notification_gap(30ms, 5ms, 20, 50ms), std::chrono::steady_clock::duration(50ms));
}

TEST(WatcherPattern, MatchesWholeNamesWithStarAndIgnoresAsciiCase) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    };
    const std::vector<Case> cases{
        {"ergebnis.gdt", "*.gdt", true},
        {"ERGEBNIS.GDT", "*.gdt", true},
        {"b.GdT", "*.GDT", true},
        {"x.gdt.tmp", "*.gdt", false},
        {"x.gd", "*.gdt", false},
        {".gdt", "*.gdt", true},
        {"gdt", "*.gdt", false},
        {"xgdt", "*.gdt", false},
        {"Ärger.gdt", "*.gdt", true},
        {"abc", "a*c", true},
        {"ac", "a*c", true},
        {"ab", "a*c", false},
        {"aXbXc", "a*b*c", true},
        {"abcbd", "a*b?d", false},
        {"a?d", "a?d", true},
        {"", "*", true},
        {"x", "", false},
        {"", "", true},
        {"anything", "**", true},
        {"res_1.gdt", "res_*.gdt", true},
        {"res.gdt", "res_*.gdt", false},
        // Case is ignored beyond ASCII, character by character, never byte by byte.
        {"ÄRGER.GDT", "ärger.gdt", true},
        {"ärger.gdt", "Ä*", true},
        {"ÖL_Ü.gdt", "öl_ü.GDT", true},
        {"Straße.gdt", "STRASSE.gdt", false},
        {"Ä", "*\x84", false},
        {"äx", "*x", true},
        // Names that are not UTF-8 are compared as text with U+FFFD in place of the stray bytes.
        {"\xff.gdt", "*.gdt", true},
        {"\xff.GDT", "\xef\xbf\xbd.gdt", true},
        {"\xffx", "\xfe*", true},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(matches_pattern(tc.name, tc.pattern), tc.match) << tc.name << " ~ " << tc.pattern;
    }
    EXPECT_TRUE(matches_any("a.bdt", {"*.gdt", "*.bdt"}));
    EXPECT_FALSE(matches_any("a.gdt", {}));
}

TEST(WatcherList, OnlyRegularFilesWithMatchingNames) {
    test_support::TempDir dir("watcher-list");
    test_support::write_file(dir / "a.gdt", "x");
    test_support::write_file(dir / "B.GDT", "x");
    test_support::write_file(dir / "c.txt", "x");
    test_support::write_file(dir / "d.gdt.tmp", "x");
    fs::create_directory(dir / "e.gdt");
    fs::directory_iterator it(dir.path());
    auto files = list_files(it, {"*.gdt"});
    // A listing opened for the call gives the same entries in the same order.
    EXPECT_EQ(list_files(fs::directory_iterator(dir.path()), {"*.gdt"}), files);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<fs::path>{dir / "B.GDT", dir / "a.gdt"}));
}

TEST(WatcherList, ALinkIsNoCandidateEvenWithAMatchingName) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    test_support::TempDir dir("watcher-list");
    test_support::write_file(dir / "a.gdt", "x");
    test_support::create_symlink(dir / "a.gdt", dir / "f.gdt");
    EXPECT_EQ(list_files(fs::directory_iterator(dir.path()), {"*.gdt"}), (std::vector<fs::path>{dir / "a.gdt"}));
}

TEST(WatcherPollInterval, ZeroAndTinyIntervalsGetTheFloor) {
    EXPECT_EQ(effective_poll_interval(0ms), kMinPollInterval);
    EXPECT_EQ(effective_poll_interval(1ms), kMinPollInterval);
    EXPECT_EQ(effective_poll_interval(-5ms), kMinPollInterval);
    EXPECT_EQ(effective_poll_interval(250ms), std::chrono::steady_clock::duration(250ms));
    EXPECT_EQ(effective_poll_interval(3000ms), std::chrono::steady_clock::duration(3000ms));
}

// The watcher's own probe handle makes the file count as taken; closed, it is free again. The
// system's kinds of "someone else still has it" are in the posix/ and win/ suites.
TEST(WatcherProbe, FailsWhileTheWatchersOwnProbeHoldsTheFile) {
    test_support::TempDir dir("watcher-probe");
    const auto file = dir / "r.gdt";
    test_support::write_file(file, "8000 6310");
    EXPECT_TRUE(open_exclusive(file).has_value());
    {
        auto held = open_exclusive(file);
        ASSERT_TRUE(held.has_value());
        EXPECT_FALSE(open_exclusive(file).has_value());
    }
    EXPECT_TRUE(open_exclusive(file).has_value());
}

TEST(WatcherProbe, RefusesWhatIsNotAPlainFile) {
    test_support::TempDir dir("watcher-probe");
    fs::create_directory(dir / "d.gdt");
    for (const char* name : {"d.gdt", "missing.gdt"}) {
        auto probe = open_exclusive(dir / name);
        EXPECT_FALSE(probe.has_value()) << name;
        if (!probe) {
            EXPECT_FALSE(probe.error().empty()) << name;
        }
    }
}

TEST(WatcherProbe, RefusesALink) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    test_support::TempDir dir("watcher-probe");
    test_support::write_file(dir / "target", "x");
    test_support::create_symlink(dir / "target", dir / "l.gdt");
    auto probe = open_exclusive(dir / "l.gdt");
    EXPECT_FALSE(probe.has_value());
    if (!probe) {
        EXPECT_FALSE(probe.error().empty());
    }
}

}  // namespace
