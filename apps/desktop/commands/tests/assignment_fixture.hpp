// What the assignment and customer-search tests add to the command fixture: results seeded into
// queue.sqlite with SQL, an engine in the slot that records what it was handed for upload, and
// bindings whose tokens can be renewed at the fake cloud.
#pragma once

#include "command_fixture.hpp"

#include <sqlite3.h>

#include "proxy_core/queue/queue.hpp"
#include "test_support/platform.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/sqlite_exec.hpp"

namespace velmor_daveziz_lib::commands::testing {

// One hand-over to the upload worker, with the activities recorded before it.
struct Handover {
    std::string tenant_id;
    std::string result_id;
    std::vector<std::string> codes_before;
};

class UploadRecordingEngine final : public state::RunningEngine {
public:
    explicit UploadRecordingEngine(proxy_core::event_log::SharedEventLog events) : events_(std::move(events)) {}
    asio::awaitable<void> stop() override { co_return; }
    std::size_t poll_now() override { return 0; }
    bool reconnect(std::string_view) override { return false; }
    void set_poll_interval(std::uint64_t) override {}
    bool queue_upload(std::string_view tenant_id, const proxy_core::util::Uuid& result_id) override {
        std::vector<std::string> codes;
        for (const auto& e : events_->recent(500)) codes.push_back(e.code);
        std::lock_guard lock(mutex_);
        handed_.push_back({std::string(tenant_id), result_id.to_string(), std::move(codes)});
        return true;
    }
    std::vector<Handover> handed() {
        std::lock_guard lock(mutex_);
        return handed_;
    }

private:
    proxy_core::event_log::SharedEventLog events_;
    std::mutex mutex_;
    std::vector<Handover> handed_;
};

class AssignmentFixture : public CommandFixture {
protected:
    static constexpr const char* kResult = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

    // An engine in the slot, as a started one would be; the fixture stops it at the end.
    UploadRecordingEngine& run_engine() {
        auto engine = std::make_unique<UploadRecordingEngine>(state->event_log_handle);
        UploadRecordingEngine& ref = *engine;
        std::lock_guard lock(state->engine_slot->mutex);
        state->engine_slot->engine = std::move(engine);
        return ref;
    }

    // A queue file with its schema, and the rows inserted by `inserts` (SQL).
    void seed(const std::string& inserts) {
        test_support::QueueFixture queue(state->queue_path);
        ASSERT_TRUE(queue.queue());
        if (!inserts.empty()) queue.sql(inserts);
    }

    // The assignment columns of a result, read with a connection of the test's own; NULL as "NULL".
    std::vector<std::string> assignment_of(const std::string& uuid) {
        sqlite3* db = nullptr;
        std::vector<std::string> out;
        if (sqlite3_open_v2(test_support::utf8(state->queue_path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* q = nullptr;
            sqlite3_prepare_v2(db,
                               "SELECT customer_ref, customer_label, customer_url, match_state, upload_error "
                               "FROM results WHERE uuid = ?1",
                               -1, &q, nullptr);
            sqlite3_bind_text(q, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(q) == SQLITE_ROW) {
                for (int i = 0; i < 5; ++i) {
                    const auto* text = sqlite3_column_text(q, i);
                    out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
                }
            }
            sqlite3_finalize(q);
        }
        sqlite3_close(db);
        return out;
    }

    // A binding whose tokens the fake cloud's token endpoint can renew.
    void bind_renewable(const std::string& tenant_id, std::int64_t expires_at = 4'000'000'000) {
        proxy_core::records::TokenSet tokens{.access_token = "access-" + tenant_id,
                                             .refresh_token = "refresh-" + tenant_id,
                                             .expires_at = expires_at,
                                             .device_client_id = "device-client"};
        ASSERT_TRUE(state->token_store->upsert_binding(tenant_id, tokens));
    }
};

}  // namespace velmor_daveziz_lib::commands::testing
