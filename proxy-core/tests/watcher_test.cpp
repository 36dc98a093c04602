#include "watcher_test_util.hpp"

namespace {

using namespace watcher_test;

TEST_F(WatcherTest, FileCopiedInOneStepIsOfferedAndOnlyMatchingNamesAreCandidates) {
    test_support::write_file(dir / "ergebnis.gdt", "8000 6310");
    test_support::write_file(dir / "ZWEI.GDT", "8000 6310");
    test_support::write_file(dir / "notiz.txt", "x");
    test_support::write_file(dir / "halb.gdt.tmp", "x");
    test_support::write_file(dir / "kurz.gd", "x");
    fs::create_directory(dir / "ordner.gdt");
    auto w = start_watcher();

    std::vector<fs::path> ready;
    for (int i = 0; i < 2; ++i) {
        auto event = next_event(w);
        ASSERT_TRUE(event.has_value());
        ASSERT_TRUE(event->is_ready());
        ready.push_back(event->ready()->path);
    }
    std::sort(ready.begin(), ready.end());
    EXPECT_EQ(ready, (std::vector<fs::path>{dir / "ZWEI.GDT", dir / "ergebnis.gdt"}));
    // Offered once: later polls leave the unchanged files alone, and nothing else qualifies.
    const int polls = rec->polls.load();
    wait_for_polls(polls + 4);
    EXPECT_FALSE(next_event(w, 0ms).has_value());
    stop_and_join(w);
}

TEST_F(WatcherTest, ALinkWithAMatchingNameIsNotOffered) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    test_support::write_file(dir / "ergebnis.gdt", "8000 6310");
    test_support::create_symlink(dir / "ergebnis.gdt", dir / "link.gdt");
    auto w = start_watcher();
    auto event = next_event(w);
    ASSERT_TRUE(event && event->is_ready());
    EXPECT_EQ(event->ready()->path, dir / "ergebnis.gdt");
    const int polls = rec->polls.load();
    wait_for_polls(polls + 4);
    EXPECT_FALSE(next_event(w, 0ms).has_value());
    stop_and_join(w);
}

// The writer appends a chunk at every poll (through the poll hook, so the test does not depend on
// timing): the file is never taken while it grows, and is offered with its final size.
TEST_F(WatcherTest, FileWrittenSlowlyInChunksIsNotTakenEarly) {
    const auto file = dir / "langsam.gdt";
    constexpr int kChunks = 12;
    auto written = std::make_shared<std::atomic<int>>(0);
    hooks->on_poll = [rec = rec, file, written] {
        ++rec->polls;
        if (written->load() < kChunks) {
            std::ofstream out(file, std::ios::binary | std::ios::app);
            out << std::string(100, 'x');
            ++*written;
        }
    };
    auto w = start_watcher();
    auto event = next_event(w);
    ASSERT_TRUE(event.has_value());
    ASSERT_TRUE(event->is_ready());
    EXPECT_EQ(event->ready()->path, file);
    EXPECT_EQ(written->load(), kChunks) << "offered before the writer was done";
    EXPECT_EQ(fs::file_size(file), 100u * kChunks);
    stop_and_join(w);
}

TEST_F(WatcherTest, FileRenamedIntoTheDirectoryIsTaken) {
    test_support::TempDir outside("watcher-outside");
    auto w = start_watcher();
    wait_for_polls(1);
    // Written under a name that is not a candidate, then renamed; and one moved in from elsewhere.
    test_support::write_file(dir / "ergebnis.tmp", "8000 6310");
    fs::rename(dir / "ergebnis.tmp", dir / "ergebnis.gdt");
    test_support::write_file(outside / "von_aussen.gdt", "8000 6310");
    fs::rename(outside / "von_aussen.gdt", dir / "von_aussen.gdt");
    std::vector<fs::path> ready;
    for (int i = 0; i < 2; ++i) {
        auto event = next_event(w);
        ASSERT_TRUE(event.has_value());
        ASSERT_TRUE(event->is_ready());
        ready.push_back(event->ready()->path);
    }
    std::sort(ready.begin(), ready.end());
    EXPECT_EQ(ready, (std::vector<fs::path>{dir / "ergebnis.gdt", dir / "von_aussen.gdt"}));
    stop_and_join(w);
}

TEST_F(WatcherTest, HandedOverFileIsOfferedAgainOnlyAfterItChanges) {
    const auto file = dir / "wieder.gdt";
    test_support::write_file(file, "eins");
    auto w = start_watcher();
    auto first = next_event(w);
    ASSERT_TRUE(first && first->is_ready());

    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"new size", [&] { test_support::write_file(file, "zwei, länger"); }},
        {"same size, new last-write time",
         [&] {
             test_support::write_file(file, "drei, länger");
             fs::last_write_time(file, fs::last_write_time(file) + 1h);
         }},
    };
    std::size_t replaced = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Left in place unchanged: not offered again.
        const int polls = rec->polls.load();
        wait_for_polls(polls + 4);
        EXPECT_FALSE(next_event(w, 0ms).has_value());
        EXPECT_EQ(logged(log::Level::Debug, "Datei ersetzt, neuer Kandidat: ").size(), replaced);

        tc.change();
        auto again = next_event(w);
        ASSERT_TRUE(again && again->is_ready());
        EXPECT_EQ(again->ready()->path, file);
        ++replaced;
        const auto lines = logged(log::Level::Debug, "Datei ersetzt, neuer Kandidat: ");
        ASSERT_EQ(lines.size(), replaced);
        EXPECT_EQ(lines.back(), "Datei ersetzt, neuer Kandidat: " + file.string());
    }
    stop_and_join(w);
}

// Files that settle in the same poll are offered in the order of the directory listing.
TEST_F(WatcherTest, FilesAreOfferedInListingOrder) {
    for (int i = 0; i < 12; ++i) test_support::write_file(dir / fmt::format("befund_{:02}.gdt", (i * 7) % 12), "x");
    const auto listed = list_files(fs::directory_iterator(dir.path()), {"*.gdt"});
    ASSERT_EQ(listed.size(), 12u);
    hooks->use_notifications = false;
    auto w = start_watcher();
    std::vector<fs::path> offered;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        auto event = next_event(w);
        ASSERT_TRUE(event && event->is_ready());
        offered.push_back(event->ready()->path);
    }
    EXPECT_EQ(offered, listed);
    stop_and_join(w);
}

// The events mailbox holds 64 items; with an owner that does not receive, the loop waits with the
// 65th and polls no more until room is made. Nothing is lost meanwhile.
TEST_F(WatcherTest, SlowOwnerHoldsTheLoopBackAfterSixtyFourEvents) {
    constexpr std::size_t kFiles = kEventCapacity + 6;
    static_assert(kEventCapacity == 64);
    for (std::size_t i = 0; i < kFiles; ++i) test_support::write_file(dir / fmt::format("r{:03}.gdt", i), "x");
    hooks->use_notifications = false;
    auto w = start_watcher();
    eventually([&] { return logged(log::Level::Debug, "Ready: ").size() >= kEventCapacity + 1; });
    const int polls = rec->polls.load();
    // Held back: however long we wait, no further poll and no further file (an upper bound only).
    std::this_thread::sleep_for(10 * kMinPollInterval);
    EXPECT_EQ(rec->polls.load(), polls);
    EXPECT_EQ(logged(log::Level::Debug, "Ready: ").size(), kEventCapacity + 1);

    std::vector<fs::path> offered;
    for (std::size_t i = 0; i < kFiles; ++i) {
        auto event = next_event(w);
        ASSERT_TRUE(event && event->is_ready());
        offered.push_back(event->ready()->path);
    }
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(std::unique(offered.begin(), offered.end()), offered.end()) << "a file was offered twice";
    stop_and_join(w);
}

// Owner gone: an item that cannot be sent ends the cycle (the other files wait for a later one),
// and the loop goes on polling until it is stopped.
TEST_F(WatcherTest, OwnerGoneSkipsTheRestOfTheCycleAndTheLoopGoesOn) {
    for (const char* name : {"a.gdt", "b.gdt", "c.gdt"}) test_support::write_file(dir / name, "x");
    auto ready_per_cycle = std::make_shared<std::vector<std::size_t>>();
    hooks->use_notifications = false;
    auto cycles_mutex = std::make_shared<std::mutex>();
    hooks->on_poll = [this, rec = rec, ready_per_cycle, cycles_mutex] {
        const std::size_t ready = logged(log::Level::Debug, "Ready: ").size();
        std::lock_guard lock(*cycles_mutex);
        ready_per_cycle->push_back(ready);
        ++rec->polls;
    };
    auto w = start_watcher();
    w.events().close();
    eventually([&] { return logged(log::Level::Debug, "Ready: ").size() == 3; });
    const int polls = rec->polls.load();
    wait_for_polls(polls + 3);
    EXPECT_EQ(logged(log::Level::Debug, "Ready: ").size(), 3u) << "each file is tried once, then handled";
    stop_and_join(w);
    std::lock_guard lock(*cycles_mutex);
    for (std::size_t i = 1; i < ready_per_cycle->size(); ++i) {
        EXPECT_LE((*ready_per_cycle)[i] - (*ready_per_cycle)[i - 1], 1u) << "cycle " << i;
    }
    for (const char* name : {"a.gdt", "b.gdt", "c.gdt"}) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

// A stop found at the start of a cycle ends the loop with "Watcher gestoppt" and nothing polled:
// here the stop comes before the runtime has run the loop at all.
TEST_F(WatcherTest, StopFoundAtTheStartOfACycleIsLogged) {
    test_support::write_file(dir / "nie.gdt", "x");
    asio::io_context idle;
    WatcherConfig config;
    config.dir = dir.path();
    config.patterns = {"*.gdt"};
    config.poll_interval = 50ms;
    config.hooks = hooks;
    auto w = start(idle.get_executor(), std::move(config));
    w.stop();
    idle.run();
    ASSERT_TRUE(w.join_blocking(kPatience));
    EXPECT_EQ(rec->polls.load(), 0);
    EXPECT_EQ(logged(log::Level::Debug, "Watcher gestoppt"), std::vector<std::string>{"Watcher gestoppt"});
    EXPECT_EQ(w.events().try_receive().error(), async::AsyncError::Closed);
}

// Without notifications (as when they are lost or cannot be set up) the timed poll still finds
// every file; with the change watch failing at start there is a warning and the same result.
TEST_F(WatcherTest, LostNotificationsAreCoveredByThePoll) {
    {
        hooks->use_notifications = false;
        auto w = start_watcher();
        wait_for_polls(1);
        test_support::write_file(dir / "still.gdt", "x");
        auto event = next_event(w);
        ASSERT_TRUE(event && event->is_ready());
        stop_and_join(w);
    }
    {
        hooks->use_notifications = true;
        const auto later = dir / "spaeter";
        const int polls_before = rec->polls.load();
        const auto begin = std::chrono::steady_clock::now();
        auto w = start_watcher(50ms, later);
        eventually(
            [&] { return !logged(log::Level::Warn, "Überwachung des Verzeichnisses fehlgeschlagen: ").empty(); });
        // The loop's first poll may come before or after the thread's warning.
        eventually([&] { return !logged(log::Level::Warn, "Verzeichnis nicht lesbar: ").empty(); });
        fs::create_directory(later);
        test_support::write_file(later / "neu.gdt", "x");
        auto event = next_event(w);
        ASSERT_TRUE(event && event->is_ready());
        EXPECT_EQ(event->ready()->path, later / "neu.gdt");
        // The ended thread's closed mailbox is no reason to poll: only the timer is. (An upper
        // bound, which a slow machine cannot break.)
        const auto elapsed = std::chrono::steady_clock::now() - begin;
        EXPECT_LE(rec->polls.load() - polls_before, elapsed / std::chrono::milliseconds(50) + 2);
        stop_and_join(w);
    }
}

// A device folder that goes away (a share gone, a medium pulled) and comes back is one outage:
// one warning naming the device and the folder, in German, with the system's own text only as the
// error field, and one activity; the later polls only at debug level; one line and one activity
// when it is back, and the files in it are found again.
TEST_F(WatcherTest, AFolderGoneAndBackIsOneWarningAndOneActivityEachWay) {
    hooks->use_notifications = false;
    util::ManualClock clock;
    const auto folder = dir / "freigabe";
    fs::create_directories(folder);
    auto events = event_log::make_event_log();
    WatcherConfig config;
    config.dir = folder;
    config.device_id = "labor-1";
    config.device_name = "Labor";
    config.events = events;
    config.patterns = {"*.gdt"};
    config.poll_interval = 50ms;
    config.hooks = hooks;
    config.clock = &clock;
    auto w = start(rt.executor(), std::move(config));
    wait_for_polls(1);
    ASSERT_TRUE(clock.wait_for_waiters(1, kPatience));  // between polls: nothing holds the folder

    fs::rename(folder, dir / "weg");
    advance_polls(clock, 10);
    fs::rename(dir / "weg", folder);
    test_support::write_file(folder / "zurueck.gdt", "8000 6310");
    auto found = advance_until_event(clock, w);
    ASSERT_TRUE(found && found->is_ready());
    advance_polls(clock, 3);
    stop_and_join(w);

    const auto warnings = logged(log::Level::Warn, "Verzeichnis nicht lesbar: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Verzeichnis nicht lesbar: Datei oder Verzeichnis nicht gefunden");
    EXPECT_GE(logged(log::Level::Debug, "Verzeichnis nicht lesbar: ").size(), 9u);
    EXPECT_EQ(logged(log::Level::Info, "Verzeichnis wieder lesbar").size(), 1u);
    for (const auto& event : logs.events()) {
        if (event.message != warnings[0] || event.level != log::Level::Warn) continue;
        ASSERT_NE(event.field("device"), nullptr);
        EXPECT_EQ(event.field("device")->text(), "labor-1");
        ASSERT_NE(event.field("dir"), nullptr);
        EXPECT_EQ(event.field("dir")->text(), proxy_core::util::path_to_utf8(folder));
        // The system's own text with its category and number.
        ASSERT_NE(event.field("error"), nullptr);
        EXPECT_NE(event.field("error")->text().find(" ["), std::string::npos);
    }
    const auto activities = events->recent(10);
    ASSERT_EQ(activities.size(), 2u);
    EXPECT_EQ(activities[0].level, event_log::EventLevel::Warn);
    EXPECT_EQ(activities[0].code, "device_folder_unreadable");
    EXPECT_EQ(activities[0].message,
              "Import-Verzeichnis von Labor nicht erreichbar: " + proxy_core::util::path_to_utf8(folder));
    EXPECT_EQ(activities[1].level, event_log::EventLevel::Info);
    EXPECT_EQ(activities[1].code, "device_folder_back");
    EXPECT_EQ(activities[1].message,
              "Import-Verzeichnis von Labor wieder erreichbar: " + proxy_core::util::path_to_utf8(folder));
}

// A notification makes the loop poll at once: with an interval far longer than the test's
// patience, only the notification can cause the second poll.
TEST_F(WatcherTest, ChangeNotificationTriggersAnImmediatePoll) {
    auto w = start_watcher(10min);
    wait_for_polls(1);
    // The thread may not have set up its watch yet: keep changing the directory until a poll follows.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (int i = 0; rec->polls.load() < 2 && std::chrono::steady_clock::now() < until; ++i) {
        test_support::write_file(dir / fmt::format("sofort_{}.gdt", i), "x");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(rec->polls.load(), 2);
    EXPECT_FALSE(logged(log::Level::Debug, "Änderungsmeldung erhalten").empty());
    stop_and_join(w);
}

// Renames count as modifications at either end, and so does a new last-write time alone: each makes
// the loop poll at once. The interval is far longer than the test's patience.
TEST_F(WatcherTest, RenamesAndWriteTimeChangesAlsoTriggerAnImmediatePoll) {
    test_support::TempDir outside("watcher-outside");
    for (const char* name : {"raus.gdt", "alt.gdt", "umbenannt.tmp"}) test_support::write_file(dir / name, "x");
    auto w = start_watcher(10min);
    wait_for_polls(1);
    // The thread may not have set up its watch yet: keep changing the directory until a poll follows.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (int i = 0; rec->polls.load() < 2 && std::chrono::steady_clock::now() < until; ++i) {
        test_support::write_file(dir / fmt::format("vorab_{}.txt", i), "x");
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(rec->polls.load(), 2);

    struct Case {
        const char* what;
        std::function<void()> change;
    };
    std::vector<Case> cases{
        {"new last-write time only",
         [&] { fs::last_write_time(dir / "alt.gdt", fs::last_write_time(dir / "alt.gdt") - 1h); }},
        {"renamed inside the directory", [&] { fs::rename(dir / "umbenannt.tmp", dir / "umbenannt.gdt"); }},
    };
#ifndef _WIN32
    // inotify reports a move to another folder as a rename; ReadDirectoryChangesW reports it as a
    // removal from the watched folder, which pokes nothing there.
    cases.push_back({"renamed out of the directory", [&] { fs::rename(dir / "raus.gdt", outside / "raus.gdt"); }});
#endif
    for (const auto& tc : cases) {
        const int before = rec->polls.load();
        tc.change();
        eventually([&] { return rec->polls.load() > before; });
        EXPECT_GT(rec->polls.load(), before) << tc.what;
    }
    stop_and_join(w);
}

// An interval of 0 (a test value) must not make the loop spin: polls never come faster than the
// floor. Only an upper bound is checked, which a slow machine cannot break.
TEST_F(WatcherTest, ZeroPollIntervalDoesNotSpin) {
    hooks->use_notifications = false;
    const auto begin = std::chrono::steady_clock::now();
    auto w = start_watcher(0ms);
    std::this_thread::sleep_for(500ms);
    const int polls = rec->polls.load();
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    stop_and_join(w);
    EXPECT_GE(polls, 1);
    EXPECT_LE(polls, elapsed / kMinPollInterval + 2) << "polled faster than the floor";
}

// The change watch is armed before `start` returns: a file dropped at once, before the loop has
// even listed the directory, makes it look again long before the (here very long) timer would.
TEST_F(WatcherTest, AFileDroppedRightAfterStartMakesTheLoopLookAgain) {
    auto w = start_watcher(10min);
    test_support::write_file(dir / "sofort.gdt", "x");
    eventually([&] { return rec->polls.load() >= 2; });
    EXPECT_GE(rec->polls.load(), 2);
    stop_and_join(w);
}

// A device that writes a result slowly sends a notification for every few bytes; however many
// come, they make the loop look at most once per notification period. Counted on a manual clock:
// 3 s of the writer's time, in steps of 5 ms, with the timed poll far away.
TEST_F(WatcherTest, ASteadyWriterMakesAtMostOnePollPerNotificationPeriod) {
    util::ManualClock clock;
    const auto file = dir / "langsam.gdt";
    auto w = start_watcher(10min, std::nullopt, clock);
    wait_for_polls(1);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::ofstream out(file, std::ios::binary);
        while (!done.load()) {
            out << 'x' << std::flush;
            std::this_thread::sleep_for(100us);
        }
    });
    constexpr auto kStep = 5ms;
    constexpr int kSteps = 600;
    for (int i = 0; i < kSteps; ++i) {
        ASSERT_TRUE(clock.wait_for_waiters(1, kPatience));
        clock.advance(kStep);
        // Room for the notifications of this step to arrive and for the loop to act on them.
        std::this_thread::sleep_for(1ms);
    }
    done = true;
    writer.join();
    ASSERT_TRUE(clock.wait_for_waiters(1, kPatience));
    const int polls = rec->polls.load() - 1;  // the first poll came with the start
    stop_and_join(w);
    EXPECT_LE(polls, kSteps * kStep / kNotificationPeriod + 1) << "polled more often than once per period";
    EXPECT_GE(polls, 10) << "the notifications did make the loop look again";
}

// The owner may ask to see a handed-over, unchanged file again: it is offered again once the
// requested pause has passed on the watcher's clock, and not before.
TEST_F(WatcherTest, AFileTheOwnerAsksForAgainIsOfferedAgainAfterThePause) {
    util::ManualClock clock;
    const auto file = dir / "nochmal.gdt";
    test_support::write_file(file, "8000 6310");
    hooks->use_notifications = false;  // only the clock moves the loop on
    auto w = start_watcher(50ms, std::nullopt, clock);
    auto first = advance_until_event(clock, w);
    ASSERT_TRUE(first && first->is_ready());

    w.offer_again(file, 10min);
    advance_polls(clock, 6);
    advance_polls(clock, 1, 10min - 301ms);  // the six polls before took 300 ms of the pause
    EXPECT_FALSE(next_event(w, 0ms).has_value()) << "offered again before the pause was over";
    EXPECT_TRUE(logged(log::Level::Debug, "Datei wird erneut angeboten: ").empty());

    advance_polls(clock, 1);  // the pause is over: a new candidate, settled anew
    auto again = advance_until_event(clock, w);
    ASSERT_TRUE(again && again->is_ready());
    EXPECT_EQ(again->ready()->path, file);
    EXPECT_EQ(logged(log::Level::Debug, "Datei wird erneut angeboten: " + file.string()).size(), 1u);
    EXPECT_TRUE(logged(log::Level::Debug, "Datei ersetzt").empty());

    // Once only: without another request it stays handed over.
    advance_polls(clock, 4);
    EXPECT_FALSE(next_event(w, 0ms).has_value());
    // A request for a file the loop does not know is ignored.
    w.offer_again(dir / "unbekannt.gdt", 0ms);
    advance_polls(clock, 2);
    EXPECT_FALSE(next_event(w, 0ms).has_value());
    stop_and_join(w);
}

TEST_F(WatcherTest, StopEndsLoopAndThreadAndClosesTheEvents) {
    auto w = start_watcher(10min);
    wait_for_polls(1);
    std::this_thread::sleep_for(20ms);
    w.stop();
    ASSERT_TRUE(w.join_blocking(kPatience));
    EXPECT_EQ(rec->polls.load(), 1) << "no poll after the stop";
    // Stopped while waiting: no "Watcher gestoppt" (that is only for a stop found at a cycle's start).
    EXPECT_TRUE(logged(log::Level::Debug, "Watcher gestoppt").empty());
    EXPECT_EQ(logged(log::Level::Debug, "Änderungsüberwachung beendet").size(), 1u);
    EXPECT_EQ(w.events().try_receive().error(), async::AsyncError::Closed);

    // The same through the coroutine join, and a file arriving after the stop is never offered.
    auto w2 = start_watcher(50ms);
    wait_for_polls(3);
    w2.stop();
    test_support::write_file(dir / "zu_spaet.gdt", "x");
    auto joined =
        rt.run([](ResultWatcher& watcher) -> asio::awaitable<bool> { co_return co_await watcher.join(kPatience); }(w2));
    EXPECT_TRUE(joined);
    EXPECT_FALSE(next_event(w2, 0ms).has_value());
}

// Dropping the handle stops the watcher too; its thread still ends. So does assigning another
// watcher to the handle.
TEST_F(WatcherTest, DroppingTheHandleStopsTheWatcher) {
    {
        auto w = start_watcher(10min);
        wait_for_polls(1);
    }
    eventually([&] { return logged(log::Level::Debug, "Änderungsüberwachung beendet").size() == 1; });

    auto w = start_watcher(50ms);
    wait_for_polls(2);
    auto other_rec = std::make_shared<Recorder>();
    hooks = recording_hooks(other_rec);
    w = start_watcher(10min);
    eventually([&] { return logged(log::Level::Debug, "Änderungsüberwachung beendet").size() == 2; });
    const int polls = rec->polls.load();
    eventually([&] { return other_rec->polls.load() >= 1; });
    std::this_thread::sleep_for(4 * kMinPollInterval);
    EXPECT_EQ(rec->polls.load(), polls) << "the replaced watcher still polls";
    stop_and_join(w);
}

}  // namespace
