// A full disk loses nothing. The data directory, the spool and the device folders lie on a real file
// system (the refusing FUSE file system of the test support) whose space budget plays a full disk:
// every store refuses its write with its own error and keeps what it had, what was to be stored
// stays where it came from, and once space is free everything goes on without a restart.
#include <gtest/gtest.h>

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
#include "engine_test_util.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/connectors/gdt/run_loop.hpp"
#include "proxy_core/log/file_writer.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/util/clock.hpp"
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
RefusingOptions with_budget(std::optional<std::uint64_t> budget) {
    RefusingOptions o;
    o.refuse_link = false;
    o.refuse_noreplace = false;
    o.refuse_dir_fsync = false;
    o.space_budget = budget;
    return o;
}

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = RefusingMount::mount(dir.path() / "mnt", dir.path() / "backing", with_budget(std::nullopt));
        if (!m) GTEST_SKIP() << m.error();
        mount = std::move(*m);
    }
    const fs::path& disk() const { return mount->path(); }
    void full(std::uint64_t left = 0) { mount->set_options(with_budget(left)); }
    void room() { mount->set_options(with_budget(std::nullopt)); }

    test_support::TempDir dir{"full-disk"};
    std::unique_ptr<RefusingMount> mount;
};

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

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
        {"status report",
         [known_job](queue::Queue& q, const Uuid&, std::size_t n) -> std::expected<void, queue::QueueError> {
             // The report's size is fixed; many of them fill the page the budget allows.
             for (std::size_t i = 0; i < 1 + n / 1024; ++i) {
                 auto r = q.enqueue_status(known_job, records::JobStatus::SentToDevice, 1000, "A");
                 if (!r) return std::unexpected(r.error());
             }
             return {};
         },
         [known_job](queue::Queue& q, const Uuid&) {
             auto entries = q.pending_status_entries("A");
             return entries && !entries->empty();
         }},
    };
}

TEST_F(FullDisk, TheQueueRefusesEachWriteAsASqliteErrorKeepsWhatItHadAndWritesAgainOnceThereIsRoom) {
    auto opened = queue::Queue::open(disk() / "queue.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    queue::Queue& q = *opened;
    const Uuid known = Uuid::new_v4();
    ASSERT_TRUE(q.insert_job(known, "D1", "{}", 1000, "A"));

    // Nothing left at all, and a little left that the write crosses half-way.
    for (const std::uint64_t left : {std::uint64_t{0}, std::uint64_t{3000}}) {
        for (const auto& store : queue_writes(known)) {
            SCOPED_TRACE(std::string(store.what) + ", bytes left " + std::to_string(left));
            const Uuid id = Uuid::new_v4();
            full(left);
            // Large enough to cross any budget above: a page or more of the file.
            auto refused = store.write(q, id, 64 * 1024);
            room();
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().kind(), queue::QueueError::Sqlite);
            EXPECT_EQ(refused.error().sqlite_code() & 0xff, SQLITE_FULL);
            EXPECT_EQ(refused.error().display(), "SQLite-Fehler: database or disk is full");
            if (std::string(store.what) != "status report") {
                EXPECT_FALSE(store.stored(q, id));
            }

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
    ASSERT_TRUE(config_store::update(*store, [](records::ConfigFile& f) { f.tenants.push_back(engine_test::tenant("A")); }));
    const std::string old_bytes = gdt_test::read_bytes(disk() / "config.bin");

    // Nothing left (the temporary file cannot be made), and room for part of it (written half).
    for (const std::uint64_t left : {std::uint64_t{0}, std::uint64_t{40}}) {
        SCOPED_TRACE(left);
        full(left);
        auto refused = config_store::update(*store, [](records::ConfigFile& f) {
            f.tenants.push_back(engine_test::tenant("B"));
        });
        room();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), config_store::ConfigStoreError::Io);
        EXPECT_EQ(refused.error().io_code(), std::errc::no_space_on_device);
        EXPECT_EQ(gdt_test::read_bytes(disk() / "config.bin"), old_bytes);
        EXPECT_EQ(names_in(disk()), (std::vector<std::string>{"config.bin"}));
        auto loaded = config_store::load(*store);
        ASSERT_TRUE(loaded) << loaded.error().display();
        ASSERT_EQ(loaded->tenants.size(), 1u);
    }
    ASSERT_TRUE(config_store::update(*store, [](records::ConfigFile& f) { f.tenants.push_back(engine_test::tenant("B")); }));
    EXPECT_EQ(config_store::load(*store)->tenants.size(), 2u);
}

// ---------------------------------------------------------------- log files

TEST_F(FullDisk, ALogLineThatCannotBeWrittenIsDroppedWholeAndTheWriterWritesAgainWithRoom) {
    util::ManualClock clock;
    auto writer = log::FileWriter::open(disk() / "logs", clock, log::FileWriterOptions{.notice = {}, .before_batch = {}});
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

asio::awaitable<std::expected<connectors::DeviceResult, async::Error>> next_result(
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
    device.values = {{"export_dir", (disk() / "export").string()}, {"import_dir", import_dir.string()},
                     {"gdt_id_geraet", "GERAET01"}, {"gdt_id_edv", "VELMORAT"}, {"charset", "iso8859-15"},
                     {"debug_archive", false}, {"_test_poll_ms", 20}};
    const std::string small(2'000, 's');
    const std::string large(300'000, 'L');

    // Nothing left (the result's spool folder cannot be made), and room for the first attachment
    // and half the second: the copy stops half-way.
    for (const std::uint64_t left : {std::uint64_t{0}, std::uint64_t{100'000}}) {
        SCOPED_TRACE(left);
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
        gdt_test::write_bytes(mount->backing() / "staging" / "R.GDT",
                              gdt_test::gdt_bytes({{8000, "6310"}, {3000, "7"}, {8410, "K"}, {6305, "klein.pdf"},
                                                   {6305, "gross.pdf"}},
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

}  // namespace
