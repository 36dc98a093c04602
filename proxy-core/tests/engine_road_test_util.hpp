// A running main loop of the engine with real parts around it: a queue file, a GDT connector whose
// devices have real export and import directories, one upload channel per account (the test reads
// what the loop hands over) and the link-event port, through which the test plays the cloud links.
#pragma once

#include <iostream>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors_gdt_test_util.hpp"
#include "engine_test_util.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/engine/main_loop.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "proxy_core/records/job.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/temp_dir.hpp"

namespace engine_test {

namespace fs = std::filesystem;
using proxy_core::util::Uuid;
namespace pc = proxy_core;

inline pc::records::Patient patient(std::string nummer) {
    return pc::records::Patient{std::move(nummer), "Muster", "Erika", "01021980", "2"};
}

inline pc::records::JobPayload exam(std::string device_id, std::string nummer) {
    return pc::records::ExamOrder{std::move(device_id), "EKG", patient(std::move(nummer))};
}

// "Hallo" as a ready-made file.
inline pc::records::JobPayload lab_file(std::string nummer = "1") {
    return pc::records::GdtFileOrder{patient(std::move(nummer)),
                                     pc::records::GdtFile{"LAB.GDT", "iso8859-15", "6302", "SGFsbG8=", 5}};
}

class Road : public ::testing::Test {
protected:
    void SetUp() override {
        queue = test_support::QueueFixture(dir.path() / "queue.sqlite").queue();
        ASSERT_TRUE(queue);
        events = pc::event_log::make_event_log();
    }

    void TearDown() override {
        stop_loop();
        // A failure shows what the devices' side logged: which file was seen, opened or set aside.
        if (HasFailure()) {
            for (const auto& e : logs.events()) {
                if (e.target.find("watcher") == std::string::npos && e.target.find("connectors") == std::string::npos)
                    continue;
                std::cout << e.target << ": " << e.message << '\n';
            }
        }
    }

    // A GDT device with its own export and import directories.
    pc::records::DeviceConfig gdt_device(const std::string& id, std::vector<std::string> shared_with) {
        auto d = device(id, std::move(shared_with));
        fs::create_directories(export_dir(id));
        fs::create_directories(import_dir(id));
        d.values = test_support::GdtValues(export_dir(id), import_dir(id)).watched().retry_ms(20);
        return d;
    }
    fs::path export_dir(const std::string& id) { return dir.path() / id / "export"; }
    fs::path import_dir(const std::string& id) { return dir.path() / id / "import"; }
    fs::path request_file(const std::string& id) { return export_dir(id) / "EXPORT.GDT"; }

    // Starts the loop for these accounts (each gets an upload channel) and devices; with
    // `run_devices` each device's connector also runs and sends its results into the loop.
    void start(std::vector<pc::records::TenantRecord> accounts, std::vector<pc::records::DeviceConfig> devices,
               bool run_devices = false) {
        auto [ltx, lrx] = pc::async::make_mailbox<pc::cloud::LinkEvent>(pc::engine::kLinkEventCapacity);
        auto [rtx, rrx] = pc::async::make_mailbox<pc::connectors::DeviceResult>(pc::engine::kDeviceResultCapacity);
        link_tx.emplace(ltx);
        stop = pc::async::Event{};  // a fresh one for each run
        pc::engine::MainLoopContext ctx(std::move(lrx), std::move(rrx));
        ctx.spool_dir = dir.path() / "spool";
        ctx.archive_dir = dir.path() / "archiv";
        ctx.tenants = accounts;
        ctx.settings = settings;
        ctx.timeout_check_interval = timeout_check_interval;
        ctx.retention_interval = std::chrono::hours(1);
        ctx.book.queue = queue;
        ctx.book.unbooked = kept;  // one list for every run, as the engine keeps one for the process
        ctx.stop = stop;
        ctx.event_log = events;
        ctx.config_store = config_store;
        ctx.token_store = token_store;
        auto registry = std::make_shared<pc::engine::DavezizorRegistry>();
        auto connector = std::make_shared<pc::connectors::gdt::GdtDavezizor>(dir.path() / "spool", &ledger, file_ops);
        registry->register_connector(connector);
        ctx.registry = registry;
        for (const auto& d : devices) ctx.devices_by_id[d.id] = pc::engine::DeviceEntry{d, connector->capabilities()};
        for (const auto& account : accounts) {
            auto [utx, urx] = pc::async::make_mailbox<Uuid>(pc::engine::kUploadChannelCapacity);
            uploads.insert_or_assign(account.tenant_id, std::move(urx));
            ctx.links.insert_or_assign(account.tenant_id,
                                       pc::engine::LinkControl{{}, {}, pc::engine::StopSender{}, {}, utx, {}});
        }
        if (run_devices) {
            for (const auto& d : devices) {
                ctx.connector_tasks.push_back(
                    pc::async::spawn(runtime.io().get_executor(), pc::engine::connector_run_task(d, connector, rtx)));
            }
        }
        rtx.reset();
        loop = pc::async::spawn(runtime.io().get_executor(), pc::engine::main_loop(std::move(ctx)));
    }

    void stop_loop() {
        if (!loop) return;
        stop.set();
        EXPECT_TRUE(loop->join_blocking(std::chrono::seconds(30)));
        loop.reset();
        link_tx.reset();
    }

    void send(std::string tenant_id, pc::cloud::LinkEvent::State state) {
        runtime.run([&]() -> asio::awaitable<void> {
            pc::cloud::LinkEvent event{std::move(tenant_id), std::move(state)};
            EXPECT_TRUE(co_await link_tx->send(std::move(event)));
        }());
    }
    void open_list(const std::string& tenant_id, std::vector<pc::cloud::OpenJob> jobs) {
        send(tenant_id, pc::cloud::LinkEvent::OpenList{std::move(jobs)});
    }

    std::optional<pc::queue::JobRow> job(const Uuid& id) {
        auto row = queue->job_by_uuid(id);
        EXPECT_TRUE(row);
        return row ? *row : std::nullopt;
    }
    std::optional<pc::records::JobStatus> status(const Uuid& id) {
        auto row = job(id);
        if (!row) return std::nullopt;
        return row->status;
    }
    bool reaches(const Uuid& id, pc::records::JobStatus wanted) {
        return eventually([&] { return status(id) == wanted; });
    }
    // The reports queued for the cloud about one job, in order.
    std::vector<pc::records::JobStatus> reported(const std::string& tenant_id, const Uuid& id) {
        std::vector<pc::records::JobStatus> out;
        auto entries = queue->pending_status_entries(tenant_id);
        EXPECT_TRUE(entries);
        if (entries) {
            for (const auto& e : *entries) {
                if (e.job_id == id) out.push_back(e.status);
            }
        }
        return out;
    }
    // Whether the loop has handled everything sent so far: a link event of an account nobody has
    // is handled like any other and changes nothing, so its log line marks the point.
    void settle() {
        const std::string marker = "settle-" + Uuid::new_v4().to_string();
        send(marker, pc::cloud::LinkEvent::Disconnected{});
        ASSERT_TRUE(eventually([&] {
            for (const auto& e : logs.events()) {
                if (e.message == "Cloud-Link getrennt" && e.field("tenant_id") &&
                    e.field("tenant_id")->text() == marker)
                    return true;
            }
            return false;
        }));
    }
    std::vector<pc::event_log::EventEntry> activities(std::string_view code) {
        std::vector<pc::event_log::EventEntry> out;
        for (auto& e : events->recent(500)) {
            if (e.code == code) out.push_back(e);
        }
        return out;
    }
    // The result ids handed to an account's upload so far.
    std::vector<Uuid> handed_to(const std::string& tenant_id) {
        std::vector<Uuid> out;
        auto& rx = uploads.at(tenant_id);
        while (auto id = rx.try_receive()) out.push_back(*id);
        return out;
    }
    // Writes a result file the way a device does: elsewhere first, then renamed in whole.
    fs::path drop_result(const std::string& device_id, const std::string& name, const gdt_test::Fields& fields) {
        const fs::path staging = dir.path() / "staging" / name;
        gdt_test::write_bytes(staging, gdt_test::gdt_bytes(fields, gdt::encoding::GdtCharset::Iso8859_15));
        fs::rename(staging, import_dir(device_id) / name);
        return import_dir(device_id) / name;
    }

    test_support::TempDir dir{"engine-road"};
    std::shared_ptr<pc::queue::Queue> queue;
    // The status changes a refused write kept back, shared by every run of the loop in one test.
    std::shared_ptr<pc::engine::UnbookedStatuses> kept = std::make_shared<pc::engine::UnbookedStatuses>();
    pc::event_log::SharedEventLog events;
    pc::records::AppSettings settings;
    std::chrono::milliseconds timeout_check_interval{std::chrono::hours(1)};
    std::shared_ptr<pc::config_store::ConfigStore> config_store;
    std::shared_ptr<pc::token_store::BindingStore> token_store;
    pc::connectors::gdt::RequestLedger ledger;
    // How the devices' request files are filled and moved into place (a test makes a step fail).
    pc::connectors::gdt::FileOps file_ops = pc::connectors::gdt::system_file_ops();
    pc::async::Event stop;
    std::optional<pc::async::Sender<pc::cloud::LinkEvent>> link_tx;
    std::map<std::string, pc::async::Receiver<Uuid>> uploads;
    std::optional<pc::async::TaskHandle<void>> loop;
    pc::log::CaptureLogs logs;
    Runtime runtime;
};

}  // namespace engine_test
