// The command fixture with what the result commands need besides: a queue.sqlite seeded by SQL, a
// recording opener, and an engine whose upload workers take results for the accounts it runs.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_fixture.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/queue/queue.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/sqlite_exec.hpp"

namespace velmor_daveziz_lib::commands::testing {

class RecordingOpener final : public platform::Opener {
public:
    platform::Result<void> open_url(const std::string& url) override {
        opened.push_back(url);
        if (fail_with) return std::unexpected(platform::PlatformError(platform::PlatformError::Open, *fail_with));
        return {};
    }
    platform::Result<void> reveal(const std::filesystem::path& path) override {
        revealed.push_back(path);
        return {};
    }
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> revealed;
    std::optional<std::string> fail_with;
};

// A running engine with an upload worker for each of `tenants`; records what it was handed.
class UploadEngine final : public state::RunningEngine {
public:
    explicit UploadEngine(std::vector<std::string> tenants) : tenants_(std::move(tenants)) {}
    asio::awaitable<void> stop() override { co_return; }
    std::size_t poll_now() override { return tenants_.size(); }
    bool reconnect(std::string_view) override { return false; }
    void set_poll_interval(std::uint64_t) override {}
    bool queue_upload(std::string_view tenant_id, const proxy_core::util::Uuid& result_id) override {
        if (std::find(tenants_.begin(), tenants_.end(), tenant_id) == tenants_.end()) return false;
        std::lock_guard lock(mutex_);
        queued_.emplace_back(std::string(tenant_id), result_id.to_string());
        return true;
    }
    std::vector<std::pair<std::string, std::string>> queued() {
        std::lock_guard lock(mutex_);
        return queued_;
    }

private:
    std::vector<std::string> tenants_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> queued_;
};

class ResultFixture : public CommandFixture {
protected:
    ResultFixture() { context->shell.opener = &opener; }

    std::filesystem::path queue_path() const { return state->queue_path; }
    std::filesystem::path spool() const { return state->spool_dir; }

    // Creates queue.sqlite with the program's own schema; rows then come from SQL.
    void create_queue() { ASSERT_TRUE(test_support::QueueFixture(queue_path()).queue()); }
    void sql(const std::string& statement) { test_support::raw_exec(queue_path(), statement); }

    // One stored result; `columns` and `values` (SQL literals) add to or replace the required
    // columns' defaults (device "dev-1", empty value and attachment lists).
    void insert_result(const std::string& id, const std::string& columns = {}, const std::string& values = {}) {
        if (!std::filesystem::exists(queue_path())) create_queue();
        std::string all_columns = "uuid";
        std::string all_values = "'" + id + "'";
        const std::string given = ", " + columns + ",";
        for (const auto& [column, fallback] : {std::pair{"device_id", "'dev-1'"}, std::pair{"values_json", "'[]'"},
                                               std::pair{"attachments_json", "'[]'"}}) {
            if (given.find(fmt::format(", {},", column)) != std::string::npos) continue;
            all_columns += fmt::format(", {}", column);
            all_values += fmt::format(", {}", fallback);
        }
        if (!columns.empty()) {
            all_columns += ", " + columns;
            all_values += ", " + values;
        }
        sql(fmt::format("INSERT INTO results ({}) VALUES ({})", all_columns, all_values));
    }

    // A configured device of that id and name.
    void name_device(const std::string& id, const std::string& name) {
        proxy_core::records::DeviceConfig device;
        device.id = id;
        device.name = name;
        device.connector = "gdt";
        ASSERT_TRUE(proxy_core::config_store::update(
            *state->config_handle, [&](proxy_core::records::ConfigFile& f) { f.devices.push_back(device); }));
    }

    std::size_t result_rows() {
        auto rows = proxy_core::queue::Queue::recent_results(queue_path(), 1000);
        EXPECT_TRUE(rows) << rows.error().display();
        return rows ? rows->size() : 0;
    }

    // The lines the application core wrote, oldest first.
    static std::vector<proxy_core::log::RecordedEvent> core_lines(const proxy_core::log::CaptureLogs& logs) {
        std::vector<proxy_core::log::RecordedEvent> out;
        for (auto& e : logs.events()) {
            if (e.target == "velmor_daveziz_lib::app_core") out.push_back(std::move(e));
        }
        return out;
    }

    RecordingOpener opener;
};

}  // namespace velmor_daveziz_lib::commands::testing
