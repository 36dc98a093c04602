#include "test_support/gdt_values.hpp"
#include "test_support/platform.hpp"
#include "proxy_core/connectors/gdt/run_loop.hpp"

#include "connectors_gdt_test_util.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/async/task.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "held_file_util.hpp"
#include "proxy_core/util/path_text.hpp"
#include "test_support/refusing_mount.hpp"

namespace {

using namespace proxy_core;
using namespace proxy_core::connectors;
using namespace proxy_core::connectors::gdt;
using namespace gdt_test;
using namespace std::chrono_literals;
using ::gdt::encoding::GdtCharset;
namespace fs = std::filesystem;
using RunResult = std::expected<void, connectors::DavezizorError>;

TEST(ResultPollInterval, OnlyNonNegativeWholeNumbersCount) {
    using std::chrono::milliseconds;
    auto with = [](nlohmann::json v) { return result_poll_interval({{"_test_poll_ms", std::move(v)}}); };
    EXPECT_EQ(result_poll_interval({}), milliseconds(3000));
    EXPECT_EQ(with(250), milliseconds(250));
    EXPECT_EQ(with(0), milliseconds(0));  // the watcher raises it to its floor
    EXPECT_EQ(with(std::uint64_t{1} << 63), kMaxResultPollInterval);
    for (const nlohmann::json& v :
         {nlohmann::json("250"), nlohmann::json(-5), nlohmann::json(2.5), nlohmann::json(250.0), nlohmann::json(true),
          nlohmann::json(nullptr), nlohmann::json::array({250})}) {
        EXPECT_EQ(with(v), milliseconds(3000)) << v.dump();
    }
}

TEST(ImportRetryPause, ReadLikeThePollIntervalAndAbsentOtherwise) {
    using std::chrono::milliseconds;
    auto with = [](nlohmann::json v) { return import_retry_pause({{"_test_import_retry_ms", std::move(v)}}); };
    EXPECT_EQ(import_retry_pause({{"_test_poll_ms", 250}}), std::nullopt);
    EXPECT_EQ(with(250), milliseconds(250));
    for (const nlohmann::json& v : {nlohmann::json("250"), nlohmann::json(-5), nlohmann::json(2.5)}) {
        EXPECT_EQ(with(v), std::nullopt) << v.dump();
    }
}

class RunLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(import_dir);
        fs::create_directories(export_dir);
        device.id = "geraet-7";
        device.name = "Labor";
        device.connector = "gdt";
        device.values = test_support::GdtValues(export_dir, import_dir).watched();
        // The tests of files that cannot be opened set a file another program holds aside at once.
        device.values["_test_held_limit_ms"] = 0;
        hooks->use_notifications = true;
        hooks->on_poll = [this] { polls.fetch_add(1); };
    }

    RunOptions options() {
        RunOptions o;
        o.watcher_hooks = hooks;
        o.retry = retry;
        o.import.answer_limit = answer_limit;
        o.events = events;
        return o;
    }

    async::TaskHandle<RunResult> start(async::Sender<DeviceResult> tx) {
        return async::spawn(rt.executor(), run_loop(spool_dir, device, std::move(tx), options()));
    }

    // Writes a result file the way a device should: elsewhere first, then renamed in whole.
    fs::path drop(std::string_view name, const Fields& fields) {
        const fs::path staging = tmp.path() / "staging" / name;
        write_bytes(staging, gdt_bytes(fields, GdtCharset::Iso8859_15));
        fs::rename(staging, import_dir / name);
        return import_dir / name;
    }

    RunResult finish(async::TaskHandle<RunResult>& task) {
        EXPECT_TRUE(task.join_blocking(kPatience));
        EXPECT_EQ(task.state(), async::TaskState::Completed) << task.error_text();
        auto value = task.take_value();
        if (!value) return std::unexpected(connectors::DavezizorError::unsupported());
        return *value;
    }

    test_support::TempDir tmp{"gdt-run"};
    fs::path import_dir = tmp.path() / "import";
    fs::path export_dir = tmp.path() / "export";
    fs::path spool_dir = tmp.path() / "spool";
    records::DeviceConfig device;
    std::shared_ptr<watcher::WatcherHooks> hooks = std::make_shared<watcher::WatcherHooks>();
    std::atomic<int> polls{0};
    RetryBackoff retry{50ms, 200ms};
    std::chrono::steady_clock::duration answer_limit = kAnswerLimit;
    event_log::SharedEventLog events = event_log::make_event_log();
    LogCapture log;
    Runtime rt;
};

TEST_F(RunLoopTest, WithoutImportDirTheRunEndsAtOnceWithAConfigError) {
    device.values.erase("import_dir");
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    auto task = start(std::move(tx));
    auto result = finish(task);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), connectors::DavezizorError::config("import_dir fehlt"));
    EXPECT_EQ(result.error().display(), "Konfigurationsfehler: import_dir fehlt");
    EXPECT_EQ(polls.load(), 0);  // no watcher was started
    EXPECT_EQ(rx.try_receive().error(), async::AsyncError::Closed);  // and the sender was let go
}

TEST_F(RunLoopTest, AFileDroppedIntoTheImportDirectoryComesOutAsAResultWithItsAttachments) {
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    auto task = start(std::move(tx));

    write_bytes(import_dir / u8"Übersicht €.pdf", "anhang");
    const fs::path file = drop("ERGEBNIS.GDT", {{8000, "6310"},
                                                {3000, "42"},
                                                {3101, "Weiß"},
                                                {3102, "Anna"},
                                                {3103, "02031980"},
                                                {8410, "GLU"},
                                                {8411, "Glukose"},
                                                {8420, "98"},
                                                {8421, "mg/dl"},
                                                {6305, "Übersicht €.pdf"}});

    auto got = rt.run(next_result(rx));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->device_id, "geraet-7");
    EXPECT_EQ(got->patient_ref, "42");
    EXPECT_EQ(got->patient_match, (records::PatientMatch{"Weiß", "Anna", "02031980"}));
    EXPECT_EQ(got->values, (std::vector<records::Measurement>{{"Glukose", "98", "mg/dl", std::nullopt}}));
    ASSERT_EQ(got->attachments.size(), 1u);
    EXPECT_EQ(got->attachments[0], spool_dir / got->result_id.to_string() / u8"Übersicht €.pdf");
    EXPECT_EQ(read_bytes(got->attachments[0]), "anhang");
    // Still there until the engine says it has the result.
    EXPECT_TRUE(fs::exists(file));
    got->ack.stored();
    EXPECT_TRUE(eventually([&] { return !fs::exists(file) && !fs::exists(import_dir / u8"Übersicht €.pdf"); }));
    // The files go on the blocking pool, before the loop is back at the watcher: the engine ends
    // this run, and the next starts with the engine gone, so that nothing races its check.
    task.abort();
    ASSERT_TRUE(task.join_blocking(kPatience));

    // The engine stops receiving: the loop keeps waiting until the next file, which is still read
    // and its attachment copied, but the file and its attachment stay; then the loop ends.
    auto [gone_tx, gone_rx] = async::make_mailbox<DeviceResult>(8);
    gone_rx.reset();
    auto second_run = start(std::move(gone_tx));
    write_bytes(import_dir / "zwei.pdf", "zwei");
    const fs::path second = drop("ZWEITES.GDT", {{8000, "6310"}, {3000, "43"}, {6305, "zwei.pdf"}});
    EXPECT_TRUE(finish(second_run).has_value());
    EXPECT_TRUE(fs::exists(second));
    EXPECT_EQ(read_bytes(import_dir / "zwei.pdf"), "zwei");
    EXPECT_FALSE(fs::exists(import_dir / "archiv"));
    std::vector<std::string> copies;
    for (const auto& entry : fs::recursive_directory_iterator(spool_dir)) {
        if (entry.is_regular_file()) copies.push_back(test_support::utf8(entry.path().filename()));
    }
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"zwei.pdf", "Übersicht €.pdf"}));
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(RunLoopTest, TwoFilesAreImportedOneAfterTheOther) {
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    auto task = start(std::move(tx));
    const fs::path a = drop("A.GDT", {{8000, "6310"}, {3000, "1"}});
    const fs::path b = drop("B.GDT", {{8000, "6310"}, {3000, "2"}});

    auto first = rt.run(next_result(rx));
    ASSERT_TRUE(first);
    // While the first result is unanswered, the second file is not even read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rx.buffered(), 0u);
    const fs::path first_file = *first->patient_ref == "1" ? a : b;
    const fs::path second_file = *first->patient_ref == "1" ? b : a;
    EXPECT_TRUE(fs::exists(first_file));
    EXPECT_TRUE(fs::exists(second_file));
    first->ack.stored();

    auto second = rt.run(next_result(rx));
    ASSERT_TRUE(second);
    EXPECT_NE(*second->patient_ref, *first->patient_ref);
    // The second import began only after the first had disposed of its file.
    EXPECT_FALSE(fs::exists(first_file));
    EXPECT_TRUE(fs::exists(second_file));
    second->ack.stored();
    EXPECT_TRUE(eventually([&] { return !fs::exists(second_file); }));

    task.abort();
    EXPECT_TRUE(task.join_blocking(kPatience));
}

// A result the engine could not store leaves its file; the loop goes on with the next file, and
// the file is offered again after the back-off, while the connector runs.
TEST_F(RunLoopTest, AResultTheEngineCouldNotStoreIsOfferedAgainAfterABackoff) {
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    auto task = start(std::move(tx));
    const fs::path a = drop("A.GDT", {{8000, "6310"}, {3000, "1"}});
    auto first = rt.run(next_result(rx));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->patient_ref, "1");
    first->ack.not_stored();

    // Twice not stored, then the next file in between, then stored at the third offer.
    auto again = rt.run(next_result(rx));
    ASSERT_TRUE(again);
    ASSERT_EQ(again->patient_ref, "1");
    EXPECT_NE(again->result_id, first->result_id);
    EXPECT_TRUE(fs::exists(a));
    again->ack.not_stored();
    const fs::path b = drop("B.GDT", {{8000, "6310"}, {3000, "2"}});
    std::vector<std::string> stored;
    while (stored.size() < 2) {
        auto next = rt.run(next_result(rx));
        ASSERT_TRUE(next);
        stored.push_back(*next->patient_ref);
        next->ack.stored();
    }
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(eventually([&] { return !fs::exists(a) && !fs::exists(b); }));

    task.abort();
    EXPECT_TRUE(task.join_blocking(kPatience));
}

TEST(RetryBackoff, DoublesUpToItsMaximum) {
    const RetryBackoff defaults;
    EXPECT_EQ(defaults.after(1), std::chrono::seconds(30));
    EXPECT_EQ(defaults.after(2), std::chrono::seconds(60));
    EXPECT_EQ(defaults.after(5), std::chrono::minutes(8));
    EXPECT_EQ(defaults.after(6), std::chrono::minutes(15));
    EXPECT_EQ(defaults.after(1000), std::chrono::minutes(15));
}

// An engine that takes a result and never answers does not hold the device back: past the limit
// the file stays where it is and the next file is imported.
TEST_F(RunLoopTest, AResultWithoutAnAnswerInTimeStaysAndTheNextFileIsImported) {
    answer_limit = 100ms;
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    auto task = start(std::move(tx));
    const fs::path a = drop("A.GDT", {{8000, "6310"}, {3000, "1"}});
    auto held = rt.run(next_result(rx));  // kept, never answered
    ASSERT_TRUE(held);
    const fs::path b = drop("B.GDT", {{8000, "6310"}, {3000, "2"}});
    auto next = rt.run(next_result(rx));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->patient_ref, "2");
    next->ack.stored();
    EXPECT_TRUE(eventually([&] { return !fs::exists(b); }));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(log.has("Keine Antwort auf das Ergebnis innerhalb von "));
    task.abort();
    EXPECT_TRUE(task.join_blocking(kPatience));
}

// An output that makes the watcher thread's last line slow and counts what is written after the
// run has ended.
class SlowLastLine final : public log::Layer {
public:
    void on_event(const log::Event& event) override {
        if (event.message.starts_with("Änderungsüberwachung beendet")) {
            std::this_thread::sleep_for(300ms);
            thread_ended.store(true);
        }
        if (ended.load()) late_calls.fetch_add(1);
    }
    std::atomic<bool> ended{false};
    std::atomic<bool> thread_ended{false};
    std::atomic<int> late_calls{0};
};

// However the run ends, the watcher has ended before it: none of the caller's hooks is called
// and nothing is logged afterwards. The notification thread's last line is made slow, so that a
// thread left running would still be writing it when the run is over.
TEST_F(RunLoopTest, TheWatcherHasEndedWhenTheRunEnds) {
    enum class End { Aborted, EngineGone };
    for (const End how : {End::Aborted, End::EngineGone}) {
        SCOPED_TRACE(how == End::Aborted ? "aborted" : "engine gone");
        auto slow = std::make_shared<SlowLastLine>();
        log::Logger logger(log::Filter::at_least(log::Level::Trace), {slow});
        // In place of the suite's capture for this round; put back below, once nothing writes.
        log::Logger* const previous = log::detail::exchange_default_for_tests(&logger);
        hooks->on_poll = [this, slow] {
            polls.fetch_add(1);
            if (slow->ended.load()) slow->late_calls.fetch_add(1);
        };
        auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
        auto task = start(std::move(tx));
        ASSERT_TRUE(eventually([&] { return polls.load() >= 1; }));
        if (how == End::Aborted) {
            task.abort();
        } else {
            rx.reset();
            drop("A.GDT", {{8000, "6310"}});
        }
        ASSERT_TRUE(task.join_blocking(kPatience));
        slow->ended.store(true);
        EXPECT_TRUE(slow->thread_ended.load()) << "the run ended before the watcher's thread";
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(slow->late_calls.load(), 0);
        log::detail::exchange_default_for_tests(previous);
        polls = 0;
    }
}

TEST_F(RunLoopTest, AFileThatCannotBeOpenedGivesOneWarningAndTheNextIsHandled) {
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    // Another program holds the file.
    write_bytes(import_dir / "GESPERRT.GDT", gdt_bytes({{8000, "6310"}}, GdtCharset::Cp437));
    test_util::HeldFile held(import_dir / "GESPERRT.GDT");
    auto task = start(std::move(tx));

    ASSERT_TRUE(eventually([&] { return log.has("GDT-Datei konnte nicht geöffnet werden: "); }));
    held.release();
    const auto w = log.warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].target, "proxy_core::connectors::gdt");
    EXPECT_EQ(w[0].shown("path"), fsutil::quoted_path(import_dir / "GESPERRT.GDT"));
    EXPECT_TRUE(w[0].message.starts_with("GDT-Datei konnte nicht geöffnet werden: ")) << w[0].message;
    EXPECT_GT(w[0].message.size(), std::string_view("GDT-Datei konnte nicht geöffnet werden: ").size());
    EXPECT_EQ(w[0].span, "");  // the run loop's own line, outside any import

    drop("DANACH.GDT", {{8000, "6310"}, {3000, "9"}});
    auto got = rt.run(next_result(rx));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->patient_ref, "9");
    got->ack.stored();
    task.abort();
    EXPECT_TRUE(task.join_blocking(kPatience));
}

// Whatever makes a device's file unusable, the practice learns of it in the activity log: a garbage
// file, a file another program holds past the limit and a file the device stopped writing
// half-way each end in "fehlgeschlagen" with one activity naming the device, not the patient; none
// is sent on.
TEST_F(RunLoopTest, EveryFileSetAsideIsOneActivityAndNoneIsSentOn) {
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    write_bytes(import_dir / "MUELL.GDT", "das ist kein GDT\r\n");
    const std::string whole =
        gdt_bytes({{8000, "6310"}, {3000, "1001"}, {3101, "Muster"}, {8410, "GLU"}, {8420, "98"}}, GdtCharset::Cp437);
    write_bytes(tmp.path() / "HALB.GDT", whole.substr(0, whole.size() - 4));
    fs::rename(tmp.path() / "HALB.GDT", import_dir / "HALB.GDT");
    write_bytes(import_dir / "GESPERRT.GDT", whole);
    auto held = std::make_unique<test_util::HeldFile>(import_dir / "GESPERRT.GDT");
    auto task = start(std::move(tx));

    const fs::path failed = import_dir / "fehlgeschlagen";
    ASSERT_TRUE(eventually([&] {
        return fs::exists(failed / "MUELL.GDT") && fs::exists(failed / "HALB.GDT") &&
               fs::exists(failed / "GESPERRT.GDT") && events->recent(10).size() >= 3;
    }));
    held.reset();
    // A few more polls: nothing is reported twice.
    const int seen = polls.load();
    ASSERT_TRUE(eventually([&] { return polls.load() >= seen + 5; }));
    task.abort();
    EXPECT_TRUE(task.join_blocking(kPatience));
    EXPECT_EQ(rx.try_receive().error(), async::AsyncError::Closed) << "a result was sent on";

    std::vector<std::string> messages;
    for (const auto& a : events->recent(10)) {
        EXPECT_EQ(a.level, event_log::EventLevel::Warn);
        EXPECT_EQ(a.code, "result_file_set_aside");
        EXPECT_EQ(a.message.find("1001"), std::string::npos) << a.message;
        EXPECT_EQ(a.message.find("Muster"), std::string::npos) << a.message;
        messages.push_back(a.message);
    }
    std::sort(messages.begin(), messages.end());
    ASSERT_EQ(messages.size(), 3u);
    const std::string lead = "Ergebnisdatei von Labor nicht lesbar, abgelegt in fehlgeschlagen: ";
    EXPECT_EQ(messages[0], lead + "Datei unvollständig (letzte Zeile abgebrochen)");
    EXPECT_EQ(messages[1], lead + "Pflichtfeld fehlt: 8000 (Satzart)");
    EXPECT_TRUE(messages[2].starts_with(lead + "länger als 0 s von einem anderen Programm geöffnet: ")) << messages[2];
}

TEST_F(RunLoopTest, AfterTheEngineStoppedReceivingTheNextEventOfAnyKindEndsTheLoop) {
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    auto task = start(std::move(tx));
    rx.reset();  // the engine goes away while nothing arrives

    // The next event is a file that cannot be opened: nothing to deliver, but the loop must notice.
    write_bytes(import_dir / "GESPERRT.GDT", gdt_bytes({{8000, "6310"}}, GdtCharset::Cp437));
    test_util::HeldFile held(import_dir / "GESPERRT.GDT");
    const RunResult result = finish(task);
    held.release();
    EXPECT_TRUE(result.has_value());
    EXPECT_TRUE(log.has("GDT-Datei konnte nicht geöffnet werden: "));
}

TEST_F(RunLoopTest, APollIntervalOfZeroWorksWithoutSpinning) {
    device.values["_test_poll_ms"] = 0;
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    const auto began = std::chrono::steady_clock::now();
    auto task = start(std::move(tx));
    const fs::path file = drop("NULL.GDT", {{8000, "6310"}, {3000, "0"}});
    auto got = rt.run(next_result(rx));
    ASSERT_TRUE(got);
    got->ack.stored();
    ASSERT_TRUE(eventually([&] { return !fs::exists(file); }));
    std::this_thread::sleep_for(300ms);
    task.abort();
    ASSERT_TRUE(task.join_blocking(kPatience));
    const auto elapsed = std::chrono::steady_clock::now() - began;

    // At most one poll per floor interval (plus the first and some notification wake-ups); a spinning
    // loop would have polled many thousands of times.
    const auto floor_periods = elapsed / watcher::kMinPollInterval;
    EXPECT_LE(polls.load(), floor_periods + 1 + static_cast<long>(watcher::kPokeCapacity))
        << "elapsed ms " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    EXPECT_GE(polls.load(), 2);
}

TEST_F(RunLoopTest, AbortingTheRunWhileItWaitsEndsItPromptly) {
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    auto task = start(std::move(tx));
    ASSERT_TRUE(eventually([&] { return polls.load() >= 1; }));
    task.abort();
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_NE(task.state(), async::TaskState::Failed) << task.error_text();
}

// A file another program still holds: on Windows one open without sharing (a device, a viewer, a
// PDF printer, a virus scanner); on Linux a file system that answers EBUSY for it (the refusing
// test file system, as a share does). It is waited for, not set aside.
class RunLoopHeldTest : public RunLoopTest {
protected:
    void SetUp() override {
#ifndef _WIN32
        auto m = test_support::RefusingMount::mount(tmp.path() / "mnt", tmp.path() / "backing");
        if (!m) GTEST_SKIP() << m.error();
        mount = std::move(*m);
        import_dir = mount->path() / "import";
#endif
        RunLoopTest::SetUp();
        device.values["_test_held_limit_ms"] = 60 * 1000;
    }

    void hold(const fs::path& file) {
#ifdef _WIN32
        held = std::make_unique<test_util::HeldFile>(file, test_util::HeldFile::Sharing::Nothing);
#else
        test_support::RefusingOptions o;
        o.busy_name = util::path_to_utf8(file.filename());
        mount->set_options(o);
#endif
    }
    void release() {
#ifdef _WIN32
        held.reset();
#else
        mount->set_options({});
#endif
    }

    // Written before the run starts, straight into the folder (a rename would cross file systems).
    fs::path place(std::string_view name, const Fields& fields) {
        write_bytes(import_dir / name, gdt_bytes(fields, GdtCharset::Iso8859_15));
        return import_dir / name;
    }

    // Four seconds of polls while the file is held: nothing is sent, nothing set aside or reported.
    void expect_waiting(async::Receiver<DeviceResult>& rx, const fs::path& file) {
        const int before = polls.load();
        std::this_thread::sleep_for(4s);
        EXPECT_GE(polls.load(), before + 3);
        EXPECT_EQ(rx.try_receive().error(), async::AsyncError::Empty);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_FALSE(fs::exists(import_dir / "fehlgeschlagen"));
        EXPECT_TRUE(events->recent(10).empty());
    }

    // After a few more polls, nothing more arrived.
    void expect_nothing_more(async::Receiver<DeviceResult>& rx) {
        const int seen = polls.load();
        ASSERT_TRUE(eventually([&] { return polls.load() >= seen + 5; }));
        EXPECT_EQ(rx.try_receive().error(), async::AsyncError::Empty) << "imported twice";
    }

#ifndef _WIN32
    std::unique_ptr<test_support::RefusingMount> mount;
#else
    std::unique_ptr<test_util::HeldFile> held;
#endif
};

TEST_F(RunLoopHeldTest, AResultFileHeldForAWhileIsImportedOnceWhenFree) {
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    const fs::path file = place("GEHALTEN.GDT", {{8000, "6310"}, {3000, "5"}});
    hold(file);
    auto task = start(std::move(tx));
    expect_waiting(rx, file);

    release();
    auto got = rt.run(next_result(rx));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->patient_ref, "5");
    got->ack.stored();
    EXPECT_TRUE(eventually([&] { return !fs::exists(file); }));
    expect_nothing_more(rx);
    EXPECT_TRUE(events->recent(10).empty());
    task.abort();
    EXPECT_TRUE(task.join_blocking(kPatience));
}

TEST_F(RunLoopHeldTest, AnAttachmentHeldForAWhileArrivesWithItsResult) {
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    write_bytes(import_dir / "befund.pdf", "der Bericht");
    hold(import_dir / "befund.pdf");
    const fs::path file = place("MIT_ANHANG.GDT", {{8000, "6310"}, {3000, "6"}, {6305, "befund.pdf"}});
    auto task = start(std::move(tx));
    expect_waiting(rx, file);
    EXPECT_FALSE(fs::exists(spool_dir) && !fs::is_empty(spool_dir)) << "a copy waits in the spool";

    release();
    auto got = rt.run(next_result(rx));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->patient_ref, "6");
    ASSERT_EQ(got->attachments.size(), 1u);
    EXPECT_EQ(read_bytes(got->attachments[0]), "der Bericht");
    EXPECT_TRUE(got->notes.empty()) << got->notes[0];
    got->ack.stored();
    EXPECT_TRUE(eventually([&] { return !fs::exists(file) && !fs::exists(import_dir / "befund.pdf"); }));
    expect_nothing_more(rx);
    task.abort();
    EXPECT_TRUE(task.join_blocking(kPatience));
}

// An attachment held past the limit does not let its result go without it: the result file is set
// aside with its activity, and nothing is sent.
TEST_F(RunLoopHeldTest, AnAttachmentHeldPastTheLimitSetsItsResultAside) {
    device.values["_test_held_limit_ms"] = 0;
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    write_bytes(import_dir / "befund.pdf", "der Bericht");
    hold(import_dir / "befund.pdf");
    const fs::path file = place("OHNE_ANHANG.GDT", {{8000, "6310"}, {3000, "8"}, {6305, "befund.pdf"}});
    auto task = start(std::move(tx));
    ASSERT_TRUE(eventually([&] { return fs::exists(import_dir / "fehlgeschlagen" / "OHNE_ANHANG.GDT"); }));
    ASSERT_TRUE(eventually([&] { return events->recent(10).size() == 1; }));
    const auto reported = events->recent(10);
    EXPECT_TRUE(reported[0].message.starts_with(
        "Ergebnisdatei von Labor nicht lesbar, abgelegt in fehlgeschlagen: Anhang befund.pdf: "))
        << reported[0].message;
    release();
    EXPECT_TRUE(fs::exists(import_dir / "befund.pdf"));
    EXPECT_FALSE(fs::exists(file));
    task.abort();
    EXPECT_TRUE(task.join_blocking(kPatience));
    EXPECT_EQ(rx.try_receive().error(), async::AsyncError::Closed) << "a result was sent without its attachment";
}

// Held past the limit, the file is to be set aside; held, it cannot even be moved. It stays, is
// reported once, and is imported once the holder lets go, without a restart.
TEST_F(RunLoopHeldTest, AFileThatCannotBeSetAsideIsOfferedAgain) {
    device.values["_test_held_limit_ms"] = 0;
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    const fs::path file = place("FEST.GDT", {{8000, "6310"}, {3000, "7"}});
    hold(file);
    auto task = start(std::move(tx));
    ASSERT_TRUE(eventually([&] { return log.has("Verschieben nach fehlgeschlagen/ fehlgeschlagen: "); }));
    const int seen = polls.load();
    ASSERT_TRUE(eventually([&] { return polls.load() >= seen + 10; }));
    EXPECT_TRUE(fs::exists(file));
    const auto reported = events->recent(10);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(reported[0].message.starts_with("Ergebnisdatei von Labor nicht lesbar, bleibt im Import-Verzeichnis: "))
        << reported[0].message;

    release();
    auto got = rt.run(next_result(rx));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->patient_ref, "7");
    got->ack.stored();
    EXPECT_TRUE(eventually([&] { return !fs::exists(file); }));
    task.abort();
    EXPECT_TRUE(task.join_blocking(kPatience));
}

}  // namespace
