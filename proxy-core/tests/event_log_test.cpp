/*
 * Checks how the event log stores, limits, orders and hands out its entries, how it calls its one
 * listener, and how the outage notice turns repeated sightings into single entries. A typical test
 * pushes entries and compares what recent() returns, oldest first, with an expected list. The log
 * refers to the clock it is given instead of copying it, so the tests declare the clock first and
 * let it outlive the log. Listeners run as part of the push, so their effects can be checked as
 * soon as the pushing call or thread has ended.
 */
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/event_log/outage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace proxy_core::event_log;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

// A clock whose wall time advances one second per reading, starting at `start` Unix seconds.
class TickingClock final : public proxy_core::util::Clock {
public:
    explicit TickingClock(std::int64_t start) : next_(start) {}
    // fetch_add returns the old value, so the first reading is the start itself. With a start of
    // 1000 the readings are 1000, 1001, 1002, which gives the n-th push the time 1000 + n - 1 as
    // long as a push reads the clock once.
    WallTime wall() const override { return WallTime(seconds(next_.fetch_add(1))); }
    Instant monotonic() const override { return {}; }
    Duration real_wait(Instant) const override { return {}; }
    proxy_core::util::ClockSubscription on_change(std::function<void()>) const override { return {}; }

private:
    // Mutable because wall() is const yet moves the time on, and atomic because the concurrent
    // tests push from several threads sharing one clock.
    mutable std::atomic<std::int64_t> next_;
};

// Reduces entries to their codes, so one comparison covers count, order and identity together.
std::vector<std::string> codes(const std::vector<EventEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.code);
    return out;
}

// Both ends are included: numbered(2, 501) holds 500 codes, from e2 to e501.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("e" + std::to_string(i));
    return out;
}

}  // namespace

// One push more than the log holds is the smallest case in which an entry has to go, and it must
// be e1, the oldest.
TEST(EventLog, KeepsTheNewest500OldestFirst) {
    const TickingClock clock(1000);
    EventLog log(clock);
    for (int i = 1; i <= 501; ++i) log.push(EventLevel::Info, "e" + std::to_string(i), "m");

    auto all = log.recent(500);
    EXPECT_EQ(codes(all), numbered(2, 501));
    // Entry i was stamped 1000 + i - 1, so e2 carries 1001 and e501 carries 1500. A second clock
    // reading per push would shift these numbers.
    EXPECT_EQ(all.front().ts, 1001);
    EXPECT_EQ(all.back().ts, 1500);
    // A limit above the number of stored entries yields what is there, without padding or an
    // error.
    EXPECT_EQ(codes(log.recent(100000)), numbered(2, 501));

    // Around the ring several times: still the newest, in order, for any limit.
    for (int i = 502; i <= 1730; ++i) log.push(EventLevel::Info, "e" + std::to_string(i), "m");
    // 1730 pushes are three rounds of 500 plus 230, so the newest entry does not sit at the end of
    // a round. The oldest one kept is 1730 - 499 = 1231.
    EXPECT_EQ(codes(log.recent(500)), numbered(1231, 1730));
    EXPECT_EQ(codes(log.recent(3)), numbered(1728, 1730));
    EXPECT_EQ(codes(log.recent(1)), numbered(1730, 1730));
    EXPECT_TRUE(log.recent(0).empty());
}

// Before the log has filled up, a read must return just the entries pushed so far and no unused
// places. A smaller limit cuts from the old end: of three entries, recent(2) gives e2 and e3.
TEST(EventLog, ReadsFewerThanTheLimit) {
    const TickingClock clock(1);
    EventLog log(clock);
    EXPECT_TRUE(log.recent(10).empty());
    for (int i = 1; i <= 3; ++i) log.push(EventLevel::Warn, "e" + std::to_string(i), "m");
    EXPECT_EQ(codes(log.recent(10)), numbered(1, 3));
    EXPECT_EQ(codes(log.recent(2)), numbered(2, 3));
    EXPECT_TRUE(log.recent(0).empty());
}

TEST(EventLog, EntriesCarryEveryFieldInBothMessageForms) {
    const TickingClock clock(1700000000);
    EventLog log(clock);
    const std::string borrowed = "Gerät EKG nicht erreichbar";
    log.push(EventLevel::Error, "device_unreachable", std::string_view(borrowed));
    // The tenant may come as the last argument here or as the first one of push_for_tenant; both
    // end up in tenant_id. The push above names no tenant and is expected to hold nullopt.
    log.push(EventLevel::Warn, "result_upload_rejected", std::string("Upload abgelehnt"), "t-1");
    log.push_for_tenant("t-2", EventLevel::Info, "engine_started", "Engine gestartet");
    std::string owned = "eigene Nachricht";
    log.push_for_tenant(std::string("t-3"), EventLevel::Info, "owned", std::move(owned));

    // Comparing whole entries checks all fields at once, and the consecutive times show that the
    // four pushes were stored in call order.
    const std::vector<EventEntry> expected{
        {1700000000, EventLevel::Error, "device_unreachable", "Gerät EKG nicht erreichbar", std::nullopt},
        {1700000001, EventLevel::Warn, "result_upload_rejected", "Upload abgelehnt", "t-1"},
        {1700000002, EventLevel::Info, "engine_started", "Engine gestartet", "t-2"},
        {1700000003, EventLevel::Info, "owned", "eigene Nachricht", "t-3"},
    };
    EXPECT_EQ(log.recent(10), expected);
    EXPECT_EQ(borrowed, "Gerät EKG nicht erreichbar");
}

// Times before the epoch are clamped to 0 instead of being stored as negative seconds. The case of
// -1 ms matters because rounding down alone would give -1, while 1999 ms must give 1 and not 2.
TEST(EventLog, TimeBefore1970IsZeroAndFractionsRoundDown) {
    proxy_core::util::ManualClock clock;
    EventLog log(clock);
    clock.set_wall(system_clock::time_point(seconds(-5)));
    log.push(EventLevel::Info, "past", "m");
    clock.set_wall(system_clock::time_point(std::chrono::milliseconds(-1)));
    log.push(EventLevel::Info, "just_before", "m");
    clock.set_wall(system_clock::time_point(std::chrono::milliseconds(1999)));
    log.push(EventLevel::Info, "fraction", "m");

    auto entries = log.recent(3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].ts, 0);
    EXPECT_EQ(entries[1].ts, 0);
    EXPECT_EQ(entries[2].ts, 1);
}

TEST(EventLog, DefaultClockIsTheSystemTime) {
    EventLog log;
    // Readings in whole seconds on both sides of the push bracket its time, so the test also holds
    // when a second boundary falls between the calls.
    const auto before = std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    log.push(EventLevel::Info, "now", "m");
    const auto after = std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    const auto ts = log.recent(1).at(0).ts;
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
}

TEST(EventLog, ListenerSeesOnlyLaterEntriesAndASecondOneIsDropped) {
    const TickingClock clock(10);
    EventLog log(clock);
    log.push(EventLevel::Info, "before", "m");

    std::vector<EventEntry> seen;
    log.set_listener([&seen](const EventEntry& e) { seen.push_back(e); });

    // The closure of the second listener becomes the sole owner of this value through the move
    // below. The weak pointer therefore expires once the log has let go of the closure, which
    // makes the drop observable.
    auto second_alive = std::make_shared<int>(0);
    std::weak_ptr<int> second_watch = second_alive;
    int second_calls = 0;
    log.set_listener([&second_calls, keep = std::move(second_alive)](const EventEntry&) { ++second_calls; });
    EXPECT_TRUE(second_watch.expired()) << "a listener that is not installed is dropped at once";

    log.push_for_tenant("t-1", EventLevel::Warn, "after", "Nachricht");
    log.push(EventLevel::Error, "after2", std::string("x"));

    ASSERT_EQ(seen.size(), 2u);
    // The time is 11 because the entry pushed before the listener was set used up 10. That earlier
    // entry is not replayed to the listener, though recent() still returns it.
    EXPECT_EQ(seen[0], (EventEntry{11, EventLevel::Warn, "after", "Nachricht", "t-1"}));
    EXPECT_EQ(seen[1].code, "after2");
    EXPECT_EQ(second_calls, 0);
    EXPECT_EQ(codes(log.recent(10)), (std::vector<std::string>{"before", "after", "after2"}));
}

TEST(EventLog, ASharedListenerIsHeldOnceAndASecondSharedOneIsReleased) {
    const TickingClock clock(1);
    EventLog log(clock);
    std::vector<std::string> seen;
    auto first = std::make_shared<Listener>([&seen](const EventEntry& e) { seen.push_back(e.code); });
    int second_calls = 0;
    auto second = std::make_shared<Listener>([&second_calls](const EventEntry&) { ++second_calls; });

    log.set_listener(first);
    log.set_listener(second);
    // One reference is the local variable and the other the log's own. A count of 1 for the
    // refused listener shows that it was not stored away for later.
    EXPECT_EQ(first.use_count(), 2) << "the log holds the installed one";
    EXPECT_EQ(second.use_count(), 1) << "the log kept no reference to the second one";
    // A plain callable competes for the same single place as a shared listener, so it is refused
    // as well.
    log.set_listener([&second_calls](const EventEntry&) { ++second_calls; });

    log.push(EventLevel::Info, "a", "m");
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
    EXPECT_EQ(second_calls, 0);
}

// An exception from the listener must reach neither the caller of push nor undo the entry, which
// stays readable.
TEST(EventLog, ListenerFailureDoesNotFailTheAppend) {
    const TickingClock clock(1);
    EventLog log(clock);
    log.set_listener([](const EventEntry&) { throw std::runtime_error("Meldung fehlgeschlagen"); });
    EXPECT_NO_THROW(log.push(EventLevel::Error, "boom", "m"));
    EXPECT_EQ(codes(log.recent(1)), (std::vector<std::string>{"boom"}));
}

TEST(EventLog, AnAppendAfterACopyAppearsOnlyInTheNextRead) {
    const TickingClock clock(1);
    EventLog log(clock);
    log.push(EventLevel::Info, "a", "m");
    std::vector<EventEntry> copy;
    std::thread reader([&] { copy = log.recent(500); });
    // Joining before the next push fixes the order, so the test checks that the result is an
    // independent copy and does not depend on timing.
    reader.join();
    log.push(EventLevel::Info, "b", "m");
    EXPECT_EQ(codes(copy), (std::vector<std::string>{"a"}));
    EXPECT_EQ(codes(log.recent(500)), (std::vector<std::string>{"a", "b"}));
}

// Pushes from several threads while the listener itself reads the log: the listener runs without the
// lock held, so it neither deadlocks nor misses its own entry, and every entry is kept once.
TEST(EventLog, ConcurrentPushesWithAListenerThatReadsTheLog) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;  // 400 in all, below the capacity: nothing is dropped
    const TickingClock clock(1);
    EventLog log(clock);

    // Atomic because the listener can run on several pushing threads at the same time.
    std::atomic<int> calls{0};
    std::atomic<int> own_entry_missing{0};
    log.set_listener([&](const EventEntry& e) {
        calls.fetch_add(1);
        auto now = log.recent(EventLog::kCapacity);
        // Compares the whole entry, since codes repeat across threads. Tenant and time tell them
        // apart, so a match means this very entry.
        const bool present = std::any_of(now.begin(), now.end(), [&e](const EventEntry& x) { return x == e; });
        if (!present) own_entry_missing.fetch_add(1);
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kPerThread; ++i) {
                log.push_for_tenant("t" + std::to_string(t), EventLevel::Info, "c" + std::to_string(i), "m");
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(calls.load(), kThreads * kPerThread);
    EXPECT_EQ(own_entry_missing.load(), 0);
    auto all = log.recent(EventLog::kCapacity);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // Within one thread the log keeps that thread's order.
    for (int t = 0; t < kThreads; ++t) {
        // How the threads interleave is left open. Since the tenant names the thread, filtering by
        // it recovers one thread's entries, which must read c0 to c99 without gaps or repeats.
        std::vector<std::string> mine;
        for (const auto& e : all) {
            if (e.tenant_id == "t" + std::to_string(t)) mine.push_back(e.code);
        }
        std::vector<std::string> expected;
        for (int i = 0; i < kPerThread; ++i) expected.push_back("c" + std::to_string(i));
        EXPECT_EQ(mine, expected) << "thread " << t;
    }
}

TEST(EventLog, RacingListenersInstallExactlyOne) {
    const TickingClock clock(1);
    EventLog log(clock);
    constexpr int kRacers = 8;
    // Sized once at construction because atomics cannot be moved, as a growing vector would
    // require.
    std::vector<std::atomic<int>> calls(kRacers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
        threads.emplace_back([&log, &calls, i] {
            log.set_listener([&calls, i](const EventEntry&) { calls[static_cast<std::size_t>(i)].fetch_add(1); });
        });
    }
    for (auto& th : threads) th.join();
    log.push(EventLevel::Info, "once", "m");
    int total = 0;
    int installed = 0;
    for (auto& c : calls) {
        total += c.load();
        installed += c.load() > 0 ? 1 : 0;
    }
    // Which racer wins is open. With a single push, two installed listeners would give a total of
    // 2 and none would give 0.
    EXPECT_EQ(total, 1);
    EXPECT_EQ(installed, 1);
}

TEST(EventLog, SharedByReferenceCounting) {
    SharedEventLog log = make_event_log();
    SharedEventLog clone = log;
    clone->push(EventLevel::Info, "via_clone", "m");
    EXPECT_EQ(codes(log->recent(1)), (std::vector<std::string>{"via_clone"}));
}

namespace {

// However often a trouble is seen while it lasts, and however often it is over, the log holds one
// entry when it begins and one when it ends; a second outage is told again.
TEST(OutageNotice, OneActivityWhenItBeginsAndOneWhenItEnds) {
    using namespace proxy_core::event_log;
    proxy_core::util::ManualClock clock;
    auto log = make_event_log();
    OutageNotice notice(log, OutageTexts{EventLevel::Warn, "weg", "Ordner weg", "zurueck", "Ordner zurück"}, clock);
    // The return value tells whether this call changed the state, so ending an outage that never
    // began gives false and writes nothing.
    EXPECT_FALSE(notice.over());
    EXPECT_TRUE(notice.seen());
    const auto first = notice.last_seen();
    clock.advance(std::chrono::seconds(5));
    // Repeated sightings return false but still move last_seen() forward, which the difference of
    // exactly five seconds below confirms on a clock that the test moves by hand.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(notice.seen());
    EXPECT_TRUE(notice.ongoing());
    EXPECT_EQ(*notice.last_seen() - *first, std::chrono::seconds(5));
    EXPECT_TRUE(notice.over());
    EXPECT_FALSE(notice.over());
    EXPECT_FALSE(notice.last_seen());
    EXPECT_TRUE(notice.seen());
    const auto entries = log->recent(10);
    // Begin, end and second begin make three entries. The configured level belongs to the
    // beginning; the end is logged as Info.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].level, EventLevel::Warn);
    EXPECT_EQ(entries[0].code, "weg");
    EXPECT_EQ(entries[0].message, "Ordner weg");
    EXPECT_EQ(entries[1].level, EventLevel::Info);
    EXPECT_EQ(entries[1].code, "zurueck");
    EXPECT_EQ(entries[2].code, "weg");

    // Without a log the notice still keeps its state and returns the same answers.
    OutageNotice silent(nullptr, OutageTexts{}, clock);
    EXPECT_TRUE(silent.seen());
    EXPECT_TRUE(silent.over());
}

}  // namespace
