// A full disk loses nothing. The data directory, the spool and the device folders lie in the refusing
// folder of the test support (a FUSE file system on Linux; on Windows the seam of fsutil's Windows
// form and SQLite's WriteFile), whose space budget plays a full disk: every store refuses its write
// with its own error and keeps what it had, what was to be stored stays where it came from, and once
// space is free everything goes on without a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connectors_gdt_test_util.hpp"
#include "engine_road_test_util.hpp"
#include "engine_test_util.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/engine/bookkeeping.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "proxy_core/connectors/gdt/run_loop.hpp"
#include "proxy_core/connectors/gdt/submit.hpp"
#include "proxy_core/log/file_writer.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/util/clock.hpp"
#include "proxy_core/util/write_refusal.hpp"
#include "test_support/fake_cloud.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/refusing_mount.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core;
using namespace std::chrono_literals;
using test_support::RefusingMount;
using test_support::RefusingOptions;
using util::Uuid;
namespace fs = std::filesystem;

// A mount that refuses nothing but space: the data directory is a local disk in the practice, and
// the device folders' own refusals have their suites.
RefusingOptions with_budget(std::optional<std::uint64_t> budget, bool refusals = false) {
    RefusingOptions o;
    o.refuse_link = refusals;
    o.refuse_noreplace = refusals;
    o.refuse_dir_fsync = refusals;
    o.space_budget = budget;
    return o;
}

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = RefusingMount::mount(dir.path() / "mnt", dir.path() / "backing", with_budget(std::nullopt));
        if (!m) GTEST_SKIP() << m.error();
        mount = std::move(*m);
        refusals = std::make_unique<util::RefusalWatch>(disk(), [this] { ++told; });
    }
    const fs::path& disk() const { return mount->path(); }
    void full(std::uint64_t left = 0) { mount->set_options(with_budget(left)); }
    // A full share or FAT medium, which also refuses links, flagged renames and directory syncs.
    void full_device_folder(std::uint64_t left) { mount->set_options(with_budget(left, true)); }
    void room() { mount->set_options(with_budget(std::nullopt)); }

    test_support::TempDir dir{"full-disk"};
    std::unique_ptr<RefusingMount> mount;
    // How often a writer told of a refusal on the disk (the data folder's watch hears of them).
    std::atomic<int> told{0};
    std::unique_ptr<util::RefusalWatch> refusals;
};

using test_support::names_in;

// ---------------------------------------------------------------- queue

queue::NewResult new_result(const Uuid& id, std::size_t value_bytes) {
    queue::NewResult r;
    r.uuid = id;
    r.tenant_id = "A";
    r.device_id = "D1";
    r.values_json = "[{\"name\":\"" + std::string(value_bytes, 'x') + "\",\"wert\":\"1\"}]";
    r.attachments_json = "[]";
    r.created_at = 1000;
    return r;
}

// Each store of the queue, given a fresh id and the size of what it stores.
struct QueueWrite {
    const char* what;
    std::function<std::expected<void, queue::QueueError>(queue::Queue&, const Uuid&, std::size_t)> write;
    std::function<bool(queue::Queue&, const Uuid&)> stored;
};

std::vector<QueueWrite> queue_writes(const Uuid& known_job) {
    return {
        {"job",
         [](queue::Queue& q, const Uuid& id, std::size_t n) -> std::expected<void, queue::QueueError> {
             auto r = q.insert_job(id, "D1", "{\"x\":\"" + std::string(n, 'p') + "\"}", 1000, "A");
             if (!r) return std::unexpected(r.error());
             return {};
         },
         [](queue::Queue& q, const Uuid& id) {
             auto row = q.job_by_uuid(id);
             return row && *row;
         }},
        {"result", [](queue::Queue& q, const Uuid& id, std::size_t n) { return q.insert_result(new_result(id, n)); },
         [](queue::Queue& q, const Uuid& id) {
             auto row = q.get_result(id);
             return row && *row;
         }},
        // An update by id that the disk refuses is a SQLite error, never "not found".
        {"status change",
         [known_job](queue::Queue& q, const Uuid& id, std::size_t n) {
             const std::string text = id.to_string() + std::string(n, 'e');
             return q.update_job_status(known_job, records::JobStatus::Failed, text, 1000);
         },
         [known_job](queue::Queue& q, const Uuid& id) {
             auto row = q.job_by_uuid(known_job);
             return row && *row && (*row)->error && (*row)->error->starts_with(id.to_string());
         }},
        // Reports under an account named by the id, so that each write's own reports can be told.
        {"status report",
         [known_job](queue::Queue& q, const Uuid& id, std::size_t n) -> std::expected<void, queue::QueueError> {
             // The report's size is fixed; many of them fill the page the budget allows.
             for (std::size_t i = 0; i < 1 + n / 1024; ++i) {
                 auto r = q.enqueue_status(known_job, records::JobStatus::SentToDevice, 1000, id.to_string());
                 if (!r) return std::unexpected(r.error());
             }
             return {};
         },
         [](queue::Queue& q, const Uuid& id) {
             auto entries = q.pending_status_entries(id.to_string());
             return entries && !entries->empty();
         }},
    };
}

TEST_F(FullDisk, TheQueueRefusesEachWriteAsASqliteErrorKeepsWhatItHadAndWritesAgainOnceThereIsRoom) {
    test_support::QueueFixture fixture(disk() / "queue.sqlite");
    ASSERT_TRUE(fixture.queue());
    queue::Queue& q = *fixture;
    const Uuid known = fixture.job(records::JobStatus::Received, {.device = "D1", .at = 1000});

    // Nothing left at all, and a little left that the write crosses half-way.
    for (const std::uint64_t left : {std::uint64_t{0}, std::uint64_t{3000}}) {
        for (const auto& store : queue_writes(known)) {
            SCOPED_TRACE(std::string(store.what) + ", bytes left " + std::to_string(left));
            const Uuid id = Uuid::new_v4();
            full(left);
            const int told_before = told;
            // Large enough to cross any budget above: a page or more of the file.
            auto refused = store.write(q, id, 64 * 1024);
            room();
            ASSERT_FALSE(refused);
            EXPECT_GT(told, told_before) << "the refusal was not told where it happened";
            EXPECT_EQ(refused.error().kind(), queue::QueueError::Sqlite);
            EXPECT_EQ(refused.error().sqlite_code() & 0xff, SQLITE_FULL);
            EXPECT_EQ(refused.error().display(), "SQLite-Fehler: database or disk is full");
            EXPECT_FALSE(store.stored(q, id));  // nothing of it half-stored

            // What was there before is read back whole, and with room the same write succeeds.
            auto before = q.job_by_uuid(known);
            ASSERT_TRUE(before) << before.error().display();
            EXPECT_TRUE(*before);
            auto again = store.write(q, id, 64 * 1024);
            ASSERT_TRUE(again) << again.error().display();
            EXPECT_TRUE(store.stored(q, id));
        }
    }
    // A fresh connection finds the file sound.
    auto reopened = queue::Queue::open(disk() / "queue.sqlite");
    ASSERT_TRUE(reopened) << reopened.error().display();
    auto check = reopened->pending_results();
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_EQ(check->size(), 2u);
}

// ---------------------------------------------------------------- config.bin

TEST_F(FullDisk, ConfigBinKeepsItsOldContentAndNoTemporaryFileStays) {
    auto store = engine_test::config_store_at(disk() / "config.bin");
    ASSERT_TRUE(
        config_store::update(*store, [](records::ConfigFile& f) { f.tenants.push_back(engine_test::tenant("A")); }));
    const std::string old_bytes = gdt_test::read_bytes(disk() / "config.bin");

    // Nothing left (the temporary file cannot be made), and room for part of it (written half).
    for (const std::uint64_t left : {std::uint64_t{0}, std::uint64_t{40}}) {
        SCOPED_TRACE(left);
        full(left);
        const int told_before = told;
        auto refused =
            config_store::update(*store, [](records::ConfigFile& f) { f.tenants.push_back(engine_test::tenant("B")); });
        room();
        ASSERT_FALSE(refused);
        EXPECT_GT(told, told_before) << "the refusal was not told where it happened";
        EXPECT_EQ(refused.error().kind(), config_store::ConfigStoreError::Io);
        EXPECT_EQ(refused.error().io_code(), std::errc::no_space_on_device);
        EXPECT_EQ(gdt_test::read_bytes(disk() / "config.bin"), old_bytes);
        EXPECT_EQ(names_in(disk()), (std::vector<std::string>{"config.bin"}));
        auto loaded = config_store::load(*store);
        ASSERT_TRUE(loaded) << loaded.error().display();
        ASSERT_EQ(loaded->tenants.size(), 1u);
    }
    ASSERT_TRUE(
        config_store::update(*store, [](records::ConfigFile& f) { f.tenants.push_back(engine_test::tenant("B")); }));
    EXPECT_EQ(config_store::load(*store)->tenants.size(), 2u);
}

// ---------------------------------------------------------------- log files

TEST_F(FullDisk, ALogLineThatCannotBeWrittenIsDroppedWholeAndTheWriterWritesAgainWithRoom) {
#ifdef _WIN32
    // The log writer sits below the file layer and writes through the C runtime, which the refusing
    // folder's seam does not reach; Wine's folders never fill up.
    GTEST_SKIP() << "under Wine no folder fills up, and the log's writes pass beside fsutil's seam";
#endif
    util::ManualClock clock;
    auto writer =
        log::FileWriter::open(disk() / "logs", clock, log::FileWriterOptions{.notice = {}, .before_batch = {}});
    ASSERT_TRUE(writer) << writer.error().display();
    auto& w = **writer;
    ASSERT_TRUE(w.push("vorher\n"));
    ASSERT_TRUE(w.flush(30s));

    // Nothing left, and room for half a line.
    for (const std::uint64_t left : {std::uint64_t{0}, std::uint64_t{7}}) {
        full(left);
        ASSERT_TRUE(w.push("verloren-" + std::to_string(left) + "-eins\n"));
        ASSERT_TRUE(w.push("verloren-" + std::to_string(left) + "-zwei\n"));
        ASSERT_TRUE(w.flush(30s));
        room();
        ASSERT_TRUE(w.push("danach-" + std::to_string(left) + "\n"));
        ASSERT_TRUE(w.flush(30s));
    }
    const auto files = names_in(disk() / "logs");
    ASSERT_EQ(files.size(), 1u);
    // Only whole lines: the lost ones left no piece for a later line to run into.
    EXPECT_EQ(gdt_test::read_bytes(disk() / "logs" / files[0]), "vorher\ndanach-0\ndanach-7\n");
}

// ---------------------------------------------------------------- import

asio::awaitable<std::expected<connectors::DeviceResult, async::AsyncError>> next_result(
    async::Receiver<connectors::DeviceResult>& rx) {
    co_return co_await rx.receive();
}

// Regular files below `folder`, at any depth.
std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
}

TEST_F(FullDisk, TheImportLeavesTheResultFileAndItsAttachmentsAndTakesThemUpAgainOnceThereIsRoom) {
    const fs::path import_dir = disk() / "import";
    const fs::path spool_dir = disk() / "spool";
    fs::create_directories(import_dir);
    records::DeviceConfig device;
    device.id = "geraet-1";
    device.name = "Labor";
    device.connector = "gdt";
    device.values = test_support::GdtValues(disk() / "export", import_dir).watched();
    const std::string small(2'000, 's');
    const std::string large(300'000, 'L');

    // Nothing left (the result's spool folder cannot be made), and room for the first attachment
    // and half the second: the copy stops half-way.
    for (const std::uint64_t left : {std::uint64_t{0}, std::uint64_t{100'000}}) {
        SCOPED_TRACE(left);
        told = 0;
        gdt_test::LogCapture log;
        gdt_test::Runtime rt;
        connectors::gdt::RunOptions options;
        options.retry = connectors::gdt::RetryBackoff{20ms, 40ms};
        auto [tx, rx] = async::make_mailbox<connectors::DeviceResult>(8);
        auto task = async::spawn(rt.executor(), connectors::gdt::run_loop(spool_dir, device, std::move(tx), options));

        // The device writes beside the full disk (another machine on the share), whole by a rename.
        full(left);
        const fs::path device_side = mount->backing() / "import";
        gdt_test::write_bytes(mount->backing() / "staging" / "klein.pdf", small);
        gdt_test::write_bytes(mount->backing() / "staging" / "gross.pdf", large);
        gdt_test::write_bytes(
            mount->backing() / "staging" / "R.GDT",
            gdt_test::gdt_bytes({{8000, "6310"}, {3000, "7"}, {8410, "K"}, {6305, "klein.pdf"}, {6305, "gross.pdf"}},
                                ::gdt::encoding::GdtCharset::Iso8859_15));
        for (const char* name : {"klein.pdf", "gross.pdf", "R.GDT"}) {
            fs::rename(mount->backing() / "staging" / name, device_side / name);
        }
        // Tried twice while the disk is full (one spool failure a try): offered again, not given up.
        auto tried = [&] {
            int n = 0;
            for (const auto& l : log.warnings()) n += l.message.starts_with("Spool-Fehler für Anhang");
            return n >= 2;
        };
        ASSERT_TRUE(engine_test::eventually(tried)) << "no spool failure seen";
        EXPECT_GT(told, 0) << "the spool's refusal was not told";
        EXPECT_EQ(gdt_test::names_in(import_dir), (std::vector<std::string>{"R.GDT", "gross.pdf", "klein.pdf"}));
        // Nothing half-copied, nor a whole first attachment, waits in the spool as if it were complete.
        EXPECT_EQ(files_below(spool_dir), std::vector<fs::path>{});
        room();

        auto result = rt.run(next_result(rx));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->patient_ref, "7");
        EXPECT_EQ(result->notes, std::vector<std::string>{});
        ASSERT_EQ(result->attachments.size(), 2u);
        EXPECT_EQ(gdt_test::read_bytes(result->attachments[0]), small);
        EXPECT_EQ(gdt_test::read_bytes(result->attachments[1]), large);
        result->ack.stored();
        EXPECT_TRUE(engine_test::eventually([&] { return gdt_test::names_in(import_dir).empty(); }));
        EXPECT_EQ(files_below(spool_dir).size(), 2u);

        task.abort();
        EXPECT_TRUE(task.join_blocking(gdt_test::kPatience));
        fs::remove_all(spool_dir);
    }
}

// ---------------------------------------------------------------- requests

TEST_F(FullDisk, ARequestTheDeviceFolderHasNoRoomForLeavesNothingThereAndIsWrittenOnceThereIsRoom) {
    const fs::path export_dir = disk() / "export";
    fs::create_directories(export_dir);
    records::DeviceConfig device;
    device.id = "geraet-1";
    device.connector = "gdt";
    device.values = test_support::GdtValues(export_dir, disk() / "import").charset("iso8859-15");
    const records::ExamOrder order{"geraet-1", "EKG", records::Patient{"P1", "Muster", "Erika", "01021980", "2"}};
    connectors::gdt::RequestLedger ledger;
    auto measured = connectors::gdt::submit_exam_order(Uuid::new_v4(), order, device, ledger);
    ASSERT_TRUE(measured) << measured.error().display();
    const auto size = fs::file_size(*measured);
    fs::remove(*measured);

    // No room for the file, and room for part of it.
    for (const std::uint64_t left : {std::uint64_t{0}, std::uint64_t{20}}) {
        SCOPED_TRACE(left);
        full_device_folder(left);
        auto refused = connectors::gdt::submit_exam_order(Uuid::new_v4(), order, device, ledger);
        room();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), connectors::DavezizorError::Kind::Io);
        if (left < size) {
            EXPECT_EQ(refused.error().display(), "I/O-Fehler: Kein Speicherplatz mehr auf dem Datenträger");
        }
        // Neither a half request the device could take for a whole one, nor a temporary file.
        EXPECT_EQ(names_in(export_dir), std::vector<std::string>{});
    }
    // Room for the file once is enough also where the folder refuses links: the temporary file is
    // moved onto the name, not copied there.
    full_device_folder(size);
    auto fits = connectors::gdt::submit_exam_order(Uuid::new_v4(), order, device, ledger);
    room();
    ASSERT_TRUE(fits) << fits.error().display();
    EXPECT_EQ(fs::file_size(*fits), size);
    fs::remove(*fits);
    auto written = connectors::gdt::submit_exam_order(Uuid::new_v4(), order, device, ledger);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(fs::file_size(*written), size);
}

// ---------------------------------------------------------------- status changes

// The engine's loop with its queue on a disk that fills up half-way through taking a job.
class FullQueueRoad : public engine_test::Road {
protected:
    void SetUp() override {
        Road::SetUp();
        auto m = RefusingMount::mount(dir.path() / "mnt", dir.path() / "backing", with_budget(std::nullopt));
        if (!m) GTEST_SKIP() << m.error();
        mount = std::move(*m);
        queue = test_support::QueueFixture(mount->path() / "queue.sqlite").queue();
        ASSERT_TRUE(queue);
    }
    void TearDown() override {
        Road::TearDown();
        queue.reset();
    }
    std::unique_ptr<RefusingMount> mount;
};

TEST_F(FullQueueRoad, AStatusChangeTheDiskRefusedIsWrittenOnceThereIsRoomWithoutARestart) {
    start({engine_test::tenant("A", "CA")}, {gdt_device("D1", {"CA"})});
    // However little is left when the job comes: the job is not taken at all, or it is taken and the
    // changes the disk refused on its way (received, sent, awaiting its result) follow once there is
    // room, in their order. The device folder is elsewhere and has room: the request is written.
    for (std::uint64_t left = 0; left < 40'000; left += 512) {
        SCOPED_TRACE(left);
        const Uuid id = Uuid::new_v4();
        mount->set_options(with_budget(left));
        open_list("A", {cloud::OpenJob{id, engine_test::exam("D1", "1")}});
        settle();
        mount->set_options(with_budget(std::nullopt));
        open_list("A", {cloud::OpenJob{id, engine_test::exam("D1", "1")}});  // the next poll
        settle();
        EXPECT_EQ(status(id), records::JobStatus::AwaitingResult);
        EXPECT_EQ(reported("A", id),
                  (std::vector<records::JobStatus>{records::JobStatus::Received, records::JobStatus::SentToDevice,
                                                   records::JobStatus::AwaitingResult}));
        ASSERT_TRUE(fs::remove(request_file("D1")));  // the device takes it
    }
}

// The cloud withdraws a job while the disk is full and goes on polling: the cancel is kept once,
// not once a poll, and it is kept through a restart of the engine's loop.
TEST_F(FullQueueRoad, ACancelTheDiskRefusesIsKeptOnceThroughEveryPollAndARestart) {
    const auto accounts = std::vector<records::TenantRecord>{engine_test::tenant("A", "CA")};
    const auto devices = std::vector<records::DeviceConfig>{gdt_device("D1", {"CA"})};
    start(accounts, devices);
    const Uuid id = Uuid::new_v4();
    open_list("A", {cloud::OpenJob{id, engine_test::exam("D1", "1")}});
    ASSERT_TRUE(reaches(id, records::JobStatus::AwaitingResult));
    ASSERT_TRUE(fs::remove(request_file("D1")));  // the device took it

    mount->set_options(with_budget(0));
    for (int poll = 0; poll < 5; ++poll) {
        open_list("A", {});
        settle();
    }
    EXPECT_EQ(kept->entries.size(), 1u);
    stop_loop();  // the engine restarts (a device saved) while the disk is still full
    start(accounts, devices);
    open_list("A", {});
    settle();
    EXPECT_EQ(kept->entries.size(), 1u);

    mount->set_options(with_budget(std::nullopt));
    open_list("A", {});
    settle();
    EXPECT_TRUE(kept->entries.empty());
    EXPECT_EQ(status(id), records::JobStatus::Cancelled);
    EXPECT_EQ(reported("A", id),
              (std::vector<records::JobStatus>{records::JobStatus::Received, records::JobStatus::SentToDevice,
                                               records::JobStatus::AwaitingResult, records::JobStatus::Cancelled}));
}

// The job's delivery (`sent_to_device`, `awaiting_result`) was refused by the full disk and kept; the
// device answers at once, and room comes back a moment later. The kept delivery is the job's
// status: the result belongs to that job and is stored with it, in one transaction with its
// `result_processed`, never as a result without its job.
TEST_F(FullQueueRoad, AResultForAJobWhoseDeliveryIsKeptIsStoredWithItsJob) {
    const Uuid id = Uuid::new_v4();
    const std::int64_t now = util::system_clock().unix_seconds();
    ASSERT_TRUE(
        queue->insert_job_reported(id, "D1", records::write_job_payload(engine_test::exam("D1", "4711")), now, "A"));
    queue::StatusBooking delivery;
    for (auto status : {records::JobStatus::SentToDevice, records::JobStatus::AwaitingResult}) {
        delivery.changes.push_back(queue::StatusChange{id, status, std::nullopt, now, "A", true});
    }
    kept->entries.push_back(delivery);
    auto d1 = gdt_device("D1", {"CA"});
    d1.values["_test_import_retry_ms"] = 20;
    mount->set_options(with_budget(0));
    start({engine_test::tenant("A", "CA")}, {d1}, /*run_devices=*/true);

    drop_result("D1", "R1.GDT", {{8000, "6310"}, {3000, "4711"}, {8410, "K"}, {8420, "5"}});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(kept->entries.size(), 1u);  // nothing of it could be written yet
    mount->set_options(with_budget(std::nullopt));

    ASSERT_TRUE(engine_test::eventually([&] { return names_in(import_dir("D1")).empty(); }));
    settle();
    auto results = queue->pending_results();
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ(results->front().job_uuid, id);
    EXPECT_EQ(status(id), records::JobStatus::ResultProcessed);
    EXPECT_EQ(reported("A", id), (std::vector<records::JobStatus>{
                                     records::JobStatus::Received, records::JobStatus::SentToDevice,
                                     records::JobStatus::AwaitingResult, records::JobStatus::ResultProcessed}));
    EXPECT_TRUE(kept->entries.empty());
}

// A device's result was stored but its job's `result_processed` was refused; the upload that the
// cloud then takes must not be overtaken by it: the job ends `uploaded`, reported after it.
TEST_F(FullDisk, AnUploadAfterARefusedResultProcessedEndsUploaded) {
    test_support::QueueFixture fixture(disk() / "queue.sqlite");
    ASSERT_TRUE(fixture.queue());
    engine::JobBook book;
    book.queue = fixture.queue();
    const Uuid job = fixture.job(records::JobStatus::Received, {.device = "D1", .at = 1000}), result = Uuid::new_v4();
    auto stored = new_result(result, 10);
    stored.job_uuid = job;
    ASSERT_TRUE(book.queue->insert_result(stored));

    full();
    engine::store_job_status(book, "A", job, records::JobStatus::ResultProcessed, std::nullopt);
    EXPECT_EQ(engine::kept_status(book, job), records::JobStatus::ResultProcessed);
    room();
    queue::StatusBooking upload;
    upload.uploaded_result = result;
    upload.uploaded_at = 2000;
    upload.changes.push_back(queue::StatusChange{job, records::JobStatus::Uploaded, std::nullopt, 2000, "A", true});
    EXPECT_EQ(engine::book(book, std::move(upload)).booked, engine::Booked::Stored);

    EXPECT_EQ((*book.queue->job_by_uuid(job))->status, records::JobStatus::Uploaded);
    EXPECT_TRUE((*book.queue->get_result(result))->uploaded_at);
    std::vector<records::JobStatus> reports;
    const auto entries = book.queue->pending_status_entries("A");
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) reports.push_back(e.status);
    EXPECT_EQ(reports,
              (std::vector<records::JobStatus>{records::JobStatus::ResultProcessed, records::JobStatus::Uploaded}));
}

// While the disk refuses the upload's step it is kept, and the result counts as uploaded: the next
// sweep does not send it again.
TEST_F(FullDisk, AnUploadWhoseBookingTheDiskRefusesIsKeptAndWrittenInWhole) {
    test_support::QueueFixture fixture(disk() / "queue.sqlite");
    ASSERT_TRUE(fixture.queue());
    engine::JobBook book;
    book.queue = fixture.queue();
    const Uuid job = fixture.job(records::JobStatus::Received, {.device = "D1", .at = 1000}), result = Uuid::new_v4();
    auto stored = new_result(result, 10);
    stored.job_uuid = job;
    ASSERT_TRUE(book.queue->insert_result(stored));

    full();
    queue::StatusBooking upload;
    upload.uploaded_result = result;
    upload.uploaded_at = 2000;
    upload.changes.push_back(queue::StatusChange{job, records::JobStatus::Uploaded, std::nullopt, 2000, "A", true});
    EXPECT_EQ(engine::book(book, upload).booked, engine::Booked::Kept);
    EXPECT_TRUE(engine::upload_kept(book, result));
    EXPECT_FALSE((*book.queue->get_result(result))->uploaded_at);  // nothing of it is stored
    EXPECT_EQ((*book.queue->job_by_uuid(job))->status, records::JobStatus::Received);
    room();
    engine::rebook(book);
    EXPECT_FALSE(engine::upload_kept(book, result));
    EXPECT_EQ((*book.queue->get_result(result))->uploaded_at, 2000);
    EXPECT_EQ((*book.queue->job_by_uuid(job))->status, records::JobStatus::Uploaded);
    EXPECT_EQ(book.queue->pending_status_entries("A")->size(), 1u);
}

bool logged(const log::CaptureLogs& logs, const std::string& message);

// At its bound the list keeps no further step: that one is dropped with an error, the database keeps
// the state before it, and the kept ones are written in their order once there is room.
TEST_F(FullDisk, AtItsBoundTheKeptListDropsTheNextRefusedStepAndKeepsTheOthers) {
    log::CaptureLogs logs;
    auto opened = queue::Queue::open(disk() / "queue.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    engine::JobBook book;
    book.queue = std::make_shared<queue::Queue>(std::move(*opened));
    book.unbooked->limit = 2;
    const Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4();
    for (const auto& id : {a, b, c}) ASSERT_TRUE(book.queue->insert_job(id, "D1", "{}", 1000, "A"));

    full();
    engine::store_job_status(book, "A", a, records::JobStatus::Timeout, std::nullopt);
    engine::store_job_status(book, "A", b, records::JobStatus::Timeout, std::nullopt);
    engine::store_job_status(book, "A", c, records::JobStatus::Timeout, std::nullopt);
    EXPECT_EQ(book.unbooked->entries.size(), 2u);
    EXPECT_TRUE(logged(
        logs, "Statusänderung für Job " + c.to_string() + " verworfen: 2 Änderungen warten schon auf die Datenbank"));
    room();
    engine::rebook(book);
    EXPECT_TRUE(book.unbooked->entries.empty());
    EXPECT_EQ((*book.queue->job_by_uuid(a))->status, records::JobStatus::Timeout);
    EXPECT_EQ((*book.queue->job_by_uuid(b))->status, records::JobStatus::Timeout);
    EXPECT_EQ((*book.queue->job_by_uuid(c))->status, records::JobStatus::Received);
    const auto entries = book.queue->pending_status_entries("A");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ(entries->at(0).job_id, a);
    EXPECT_EQ(entries->at(1).job_id, b);
}

TEST_F(FullDisk, AKeptStatusChangeWhoseJobIsGoneMeanwhileHoldsNoLaterChangeBack) {
    auto opened = queue::Queue::open(disk() / "queue.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    engine::JobBook book;
    book.queue = std::make_shared<queue::Queue>(std::move(*opened));
    const Uuid gone = Uuid::new_v4(), next = Uuid::new_v4();
    ASSERT_TRUE(book.queue->insert_job(gone, "D1", "{}", 1000, "A"));
    ASSERT_TRUE(book.queue->insert_job(next, "D1", "{}", 1000, "B"));

    full();
    engine::store_job_status(book, "A", gone, records::JobStatus::SentToDevice, std::nullopt);
    room();
    EXPECT_EQ(book.unbooked->entries.size(), 1u);
    ASSERT_TRUE(book.queue->purge_tenant("A"));  // the account is removed meanwhile

    engine::store_job_status(book, "B", next, records::JobStatus::SentToDevice, std::nullopt);
    EXPECT_TRUE(book.unbooked->entries.empty());
    EXPECT_EQ((*book.queue->job_by_uuid(next))->status, records::JobStatus::SentToDevice);
    auto reports = book.queue->pending_status_entries("B");
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_EQ(reports->front().job_id, next);
    EXPECT_TRUE(book.queue->pending_status_entries("A")->empty());  // nothing comes back of the removed account
}

// ---------------------------------------------------------------- the whole road

using fake_cloud::Answer;
using fake_cloud::RecordedRequest;
using fake_cloud::resource_path;
using records::JobStatus;

// The cloud of one account: the jobs it lists until their status is final, the last status it was
// told of each, and the results it took.
class Cloud {
public:
    void install(fake_cloud::FakeCloud& cloud, const std::vector<Uuid>& ids) {
        cloud.respond("GET", resource_path("me"), [](const RecordedRequest&) {
            return Answer::data({{"company", {{"uuid", "CA"}, {"name", "Praxis A"}}}});
        });
        cloud.respond("GET", resource_path("customers/lookup"), [](const RecordedRequest& r) {
            return Answer::data({{"customer", {{"id", "k-" + r.query}, {"record_url", "https://c/k"}}}});
        });
        cloud.respond("POST", resource_path("hello"), [](const RecordedRequest&) {
            return Answer::data({{"ok", true}});
        });
        cloud.respond("GET", resource_path("jobs"), [this](const RecordedRequest&) {
            std::lock_guard lock(mutex_);
            ++polls_;
            ++answered_lists_;
            return Answer::data(list());
        });
        for (const auto& id : ids) {
            cloud.respond("POST", resource_path("jobs/" + id.to_string() + "/status"),
                          [this, id](const RecordedRequest& r) {
                              std::lock_guard lock(mutex_);
                              const auto body = nlohmann::json::parse(r.body, nullptr, false);
                              if (body.is_object() && body.contains("status") && body.at("status").is_string()) {
                                  last_[id] = records::job_status_from_wire(body.at("status").get<std::string>());
                                  if (last_[id]) seen_[id].push_back(*last_[id]);
                              }
                              ++answered_lists_;
                              return Answer::data(list());
                          });
        }
        cloud.respond("POST", resource_path("results"), [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex_);
            for (const auto& part : r.parts()) {
                if (part.name == "meta") ++taken_;
            }
            return Answer::data({{"skipped", nlohmann::json::array()}});
        });
    }
    void offer(const Uuid& id, const records::JobPayload& payload) {
        std::lock_guard lock(mutex_);
        offered_.emplace_back(id, nlohmann::json::parse(records::write_job_payload(payload)));
    }
    int polls() {
        std::lock_guard lock(mutex_);
        return polls_;
    }
    std::optional<JobStatus> last(const Uuid& id) {
        std::lock_guard lock(mutex_);
        auto it = last_.find(id);
        return it == last_.end() ? std::nullopt : it->second;
    }
    int taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    // How often the open list went out: as the answer to a poll or to a status report (a cycle
    // that delivers a report takes the list from its answer and does not poll).
    int answered_lists() {
        std::lock_guard lock(mutex_);
        return answered_lists_;
    }
    // Every status reported of the job, in order (a report sent again appears again).
    std::vector<JobStatus> seen(const Uuid& id) {
        std::lock_guard lock(mutex_);
        return seen_[id];
    }

private:
    nlohmann::json list() {
        nlohmann::json jobs = nlohmann::json::array();
        for (const auto& [id, payload] : offered_) {
            auto it = last_.find(id);
            if (it != last_.end() && it->second && records::is_final(*it->second)) continue;
            jobs.push_back({{"job_id", id.to_string()}, {"payload", payload}});
        }
        return {{"jobs", jobs}};
    }

    std::mutex mutex_;
    std::vector<std::pair<Uuid, nlohmann::json>> offered_;
    std::map<Uuid, std::optional<JobStatus>> last_;
    std::map<Uuid, std::vector<JobStatus>> seen_;
    int polls_ = 0;
    int answered_lists_ = 0;
    int taken_ = 0;
};

bool logged(const log::CaptureLogs& logs, const std::string& message) {
    for (const auto& e : logs.events()) {
        if (e.message == message) return true;
    }
    return false;
}

TEST_F(FullDisk, TheEngineOnAFullDiskLosesNoJobAndNoResultAndGoesOnOnceThereIsRoom) {
    log::CaptureLogs logs;
    engine_test::Runtime runtime(4);
    fake_cloud::FakeCloud fake;
    Cloud cloud;
    const Uuid job = Uuid::new_v4();
    cloud.install(fake, {job});

    // The data directory and the device's folders, all on the disk that fills up.
    const fs::path base = disk() / "D1";
    fs::create_directories(base / "export");
    fs::create_directories(base / "import");
    auto keyring = std::make_shared<platform::MemoryCredentialStore>();
    auto tokens = std::make_shared<token_store::TokenStore>(keyring);
    ASSERT_TRUE(tokens->upsert_binding("A", records::TokenSet{"acc", "ref", 4'000'000'000, "dev-client"}));
    auto store = engine_test::config_store_at(disk() / "config.bin");
    ASSERT_TRUE(config_store::update(
        *store, [](records::ConfigFile& f) { f.tenants.push_back(engine_test::tenant("A", "CA")); }));
    auto device = engine_test::device("D1", {"CA"});
    device.values = test_support::GdtValues(base / "export", base / "import").watched().import_retry_ms(20);
    auto http = std::make_shared<http::Client>();
    auto registry = std::make_shared<engine::DavezizorRegistry>();
    registry->register_connector(std::make_shared<connectors::gdt::GdtDavezizor>(disk() / "spool"));
    engine::EngineConfig config;
    config.queue_path = disk() / "queue.sqlite";
    config.spool_dir = disk() / "spool";
    config.archive_dir = disk() / "archiv";
    config.devices = {engine::EngineDevice{device, "gdt", {true, true}}};
    config.base_url = fake.base_url();
    config.app_version = "3.0.0";
    config.bindings = {engine::EngineBinding{
        "A", std::make_shared<cloud::CloudClient>(fake.base_url(), http, tokens, "A", *tokens->tokens_for("A"))}};
    config.settings.abruf_sekunden = 1;
    config.upload_sweep_interval = 50ms;
    config.token_store = tokens;
    config.config_store = store;
    config.registry = registry;
    config.http_client = http;
    auto started = runtime.run(engine::Engine::start(std::move(config)));
    ASSERT_TRUE(started) << started.error().display();
    engine::Engine engine = std::move(*started);
    ASSERT_TRUE(engine_test::eventually([&] { return cloud.polls() >= 1; }));

    // A job the disk has no room for stays the cloud's: not reported, so the next poll brings it again.
    full();
    cloud.offer(job, records::ExamOrder{"D1", "EKG", records::Patient{"P1", "Muster", "Erika", "01021980", "2"}});
    const int polls = cloud.polls();
    ASSERT_TRUE(engine_test::eventually([&] { return cloud.polls() >= polls + 2; }));
    EXPECT_TRUE(logged(
        logs, "Job " + job.to_string() + " konnte nicht eingefügt werden: SQLite-Fehler: database or disk is full"));
    EXPECT_EQ(cloud.last(job), std::nullopt);
    EXPECT_EQ(gdt_test::names_in(base / "export"), std::vector<std::string>{});
    room();
    const fs::path request = mount->backing() / "D1" / "export" / "EXPORT.GDT";
    ASSERT_TRUE(engine_test::eventually([&] { return fs::exists(request); }));
    ASSERT_TRUE(engine_test::eventually([&] { return cloud.last(job) == JobStatus::AwaitingResult; }));

    // The device answers while the disk is full again (it writes from its own machine): the result
    // the queue cannot take leaves its file where the device put it, and nothing reaches the cloud.
    full();
    fs::remove(request);
    const fs::path staged = mount->backing() / "R1.GDT";
    gdt_test::write_bytes(staged, gdt_test::gdt_bytes({{8000, "6310"}, {3000, "P1"}, {8410, "K"}},
                                                      ::gdt::encoding::GdtCharset::Iso8859_15));
    fs::rename(staged, mount->backing() / "D1" / "import" / "R1.GDT");
    auto refusals = [&] {
        int n = 0;
        for (const auto& e : logs.events()) {
            n += e.message == "Ergebnis konnte nicht gespeichert werden: SQLite-Fehler: database or disk is full";
        }
        return n;
    };
    ASSERT_TRUE(engine_test::eventually([&] { return refusals() >= 2; }));
    EXPECT_EQ(gdt_test::names_in(base / "import"), std::vector<std::string>{"R1.GDT"});
    EXPECT_EQ(cloud.taken(), 0);
    EXPECT_EQ(cloud.last(job), JobStatus::AwaitingResult);

    // With room the same engine takes the file up again, and the job ends uploaded.
    room();
    ASSERT_TRUE(engine_test::eventually([&] { return cloud.last(job) == JobStatus::Uploaded; }));
    EXPECT_EQ(cloud.taken(), 1);
    EXPECT_TRUE(engine_test::eventually([&] { return gdt_test::names_in(base / "import").empty(); }));
    runtime.run(engine.stop());
}

// The changes of a delivered request that the full disk refused are kept for the process, not for
// one engine: an engine stopped meanwhile hands them to the next engine on the same queue file
// (kept_statuses_for), which neither writes the request again nor finds the job undecided, and
// writes them in their order once there is room.
TEST_F(FullDisk, ChangesKeptAtAnEngineStopAreWrittenByTheNextEngineWithoutASecondRequest) {
    log::CaptureLogs logs;
    engine_test::Runtime runtime(4);
    fake_cloud::FakeCloud fake;
    Cloud cloud;
    const Uuid job = Uuid::new_v4();
    cloud.install(fake, {job});
    // The device's folders have room; the disk of the data directory fills up the moment the
    // request is moved into place, after its intent was stored.
    const fs::path base = dir.path() / "D1";
    fs::create_directories(base / "export");
    fs::create_directories(base / "import");
    std::atomic<int> moved_into_place{0};
    connectors::gdt::FileOps ops = connectors::gdt::system_file_ops();
    ops.rename = [&, sys = ops.rename](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
        // A name in its folder on Linux, a whole path on Windows.
        if (fs::path(to).filename() == "EXPORT.GDT" && moved_into_place++ == 0) full();
        return sys(from_dir, from, to_dir, to, flags);
    };
    auto keyring = std::make_shared<platform::MemoryCredentialStore>();
    auto tokens = std::make_shared<token_store::TokenStore>(keyring);
    ASSERT_TRUE(tokens->upsert_binding("A", records::TokenSet{"acc", "ref", 4'000'000'000, "dev-client"}));
    auto store = engine_test::config_store_at(dir.path() / "config.bin");
    ASSERT_TRUE(config_store::update(
        *store, [](records::ConfigFile& f) { f.tenants.push_back(engine_test::tenant("A", "CA")); }));
    auto device = engine_test::device("D1", {"CA"});
    device.values = {{"export_dir", (base / "export").string()},
                     {"import_dir", (base / "import").string()},
                     {"gdt_id_geraet", "GERAET01"},
                     {"gdt_id_edv", "VELMORAT"},
                     {"charset", "iso8859-15"},
                     {"debug_archive", false},
                     {"_test_poll_ms", 20}};
    auto http = std::make_shared<http::Client>();
    const fs::path queue_path = disk() / "queue.sqlite";
    auto config = [&] {
        auto registry = std::make_shared<engine::DavezizorRegistry>();
        registry->register_connector(std::make_shared<connectors::gdt::GdtDavezizor>(
            disk() / "spool", &connectors::gdt::process_request_ledger(), ops));
        engine::EngineConfig c;
        c.queue_path = queue_path;
        c.spool_dir = disk() / "spool";
        c.archive_dir = disk() / "archiv";
        c.devices = {engine::EngineDevice{device, "gdt", {true, true}}};
        c.base_url = fake.base_url();
        c.app_version = "3.0.0";
        c.bindings = {engine::EngineBinding{
            "A", std::make_shared<cloud::CloudClient>(fake.base_url(), http, tokens, "A", *tokens->tokens_for("A"))}};
        c.settings.abruf_sekunden = 1;
        c.timeout_check_interval = 50ms;
        c.token_store = tokens;
        c.config_store = store;
        c.registry = registry;
        c.http_client = http;
        return c;
    };
    const auto kept = engine::kept_statuses_for(queue_path);
    auto kept_steps = [&] {
        std::lock_guard lock(kept->mutex);
        return kept->entries.size();
    };

    // Held open throughout, as the program's commands hold theirs: the database's files stay, so
    // the next engine can open it on the full disk.
    auto held = queue::Queue::open(queue_path);
    ASSERT_TRUE(held) << held.error().display();

    auto first = runtime.run(engine::Engine::start(config()));
    ASSERT_TRUE(first) << first.error().display();
    cloud.offer(job, records::ExamOrder{"D1", "EKG", records::Patient{"P1", "Muster", "Erika", "01021980", "2"}});
    ASSERT_TRUE(engine_test::eventually([&] { return kept_steps() == 1; }));
    EXPECT_EQ(cloud.last(job), JobStatus::Received);
    runtime.run(first->stop());
    EXPECT_EQ(kept_steps(), 1u);  // the stop could not write it either

    // The next engine, with the disk still full: the job is not written again, nor taken as one
    // whose request was on its way.
    auto second = runtime.run(engine::Engine::start(config()));
    ASSERT_TRUE(second) << second.error().display();
    const int cycles = cloud.answered_lists();
    ASSERT_TRUE(engine_test::eventually([&] { return cloud.answered_lists() >= cycles + 2; }));
    EXPECT_EQ(kept_steps(), 1u);
    EXPECT_EQ(cloud.last(job), JobStatus::Received);

    room();
    ASSERT_TRUE(engine_test::eventually([&] { return cloud.last(job) == JobStatus::AwaitingResult; }));
    EXPECT_EQ(kept_steps(), 0u);
    runtime.run(second->stop());

    EXPECT_EQ(moved_into_place.load(), 1);
    EXPECT_EQ(gdt_test::names_in(base / "export"), std::vector<std::string>{"EXPORT.GDT"});
    for (const auto& e : logs.events())
        EXPECT_FALSE(e.message.find("war im Versand") != std::string::npos) << e.message;
    auto row = held->job_by_uuid(job);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->status, JobStatus::AwaitingResult);
    EXPECT_FALSE(*held->has_dispatch_intent(job));
    // In their order, each once: a report the full disk kept the link from clearing is kept as
    // delivered for the process, also by the next engine's link.
    EXPECT_EQ(cloud.seen(job),
              (std::vector<JobStatus>{JobStatus::Received, JobStatus::SentToDevice, JobStatus::AwaitingResult}));
}

}  // namespace
