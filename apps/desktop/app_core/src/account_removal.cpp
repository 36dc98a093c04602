#include "velmor_daveziz_lib/app_core/account_removal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/cloud/queries.hpp"
#include "proxy_core/config_store/removal.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/upload/error.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"
#include "velmor_daveziz_lib/updater/staged.hpp"

namespace velmor_daveziz_lib::app_core {

namespace fs = std::filesystem;
namespace cloud = proxy_core::cloud;
namespace config_store = proxy_core::config_store;
namespace records = proxy_core::records;
using proxy_core::event_log::EventLevel;
using proxy_core::queue::Queue;
using views::RemovalPreview;

namespace {

constexpr std::string_view kNotBound =
    "Dieser Account ist auf diesem Rechner nicht mehr verbunden. Es gibt nichts zu trennen.";

// Only a database that does not exist holds nothing. One that cannot be looked at is left to the
// queue, which answers that as its error.
bool database_absent(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

std::uint64_t as_count(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

// `work` (answering std::expected<T, std::string>) on the blocking pool. Callers pass a named
// function object (see proxy_core/async/task.hpp).
template <typename F>
auto off_the_loop(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    auto done = co_await proxy_core::async::run_blocking(std::move(work));
    if (!done) co_return std::unexpected(std::string("Vorgang abgebrochen"));
    co_return std::move(*done);
}

// Whoever takes the engine out stops it, after the slot's lock is released.
asio::awaitable<void> stop_running_engine(state::EngineSlot& slot) {
    if (std::unique_ptr<state::RunningEngine> engine = slot.take()) co_await engine->stop();
}

// The client is owned by the task, so that a logout given up on can still finish its await.
asio::awaitable<std::expected<void, cloud::CloudAccessError>> logout_with(std::shared_ptr<cloud::CloudClient> client) {
    co_return co_await cloud::server_logout(*client);
}

// Whether the configuration holds an account record of this tenant; false when it cannot be read.
bool has_record(const state::AppCore& core, const std::string& tenant_id) {
    auto file = config_store::load_cached(*core.config_handle);
    if (!file) return false;
    return std::any_of(file->tenants.begin(), file->tenants.end(),
                       [&](const records::TenantRecord& t) { return t.tenant_id == tenant_id; });
}

}  // namespace

asio::awaitable<std::optional<std::string>> ask_cloud_to_forget(const state::AppCore& core,
                                                                const std::string& tenant_id,
                                                                records::TokenSet tokens) {
    auto client =
        std::make_shared<cloud::CloudClient>(core.base_url, core.http, core.token_store, tenant_id, std::move(tokens),
                                             cloud::CloudClient::Options{.skew = cloud::kRefreshSkew});
    const auto executor = co_await asio::this_coro::executor;
    auto task = proxy_core::async::spawn(executor, logout_with(std::move(client)));
    if (!co_await task.join(kServerLogoutLimit)) {
        // The task ends at its current await; a transfer still running is cut off through its
        // cancel token.
        task.abort();
        co_return std::string("Zeitüberschreitung");
    }
    auto outcome = task.state() == proxy_core::async::TaskState::Completed ? task.take_value() : std::nullopt;
    if (!outcome) co_return task.error_text();
    if (*outcome) co_return std::nullopt;
    const cloud::CloudAccessError& error = outcome->error();
    if (error == cloud::CloudAccessError::NoValidToken)
        co_return std::string(proxy_core::upload::kReonboardingRequired);
    co_return error.text();
}

std::expected<RemovalPreview, std::string> account_logout_preview(const state::AppCore& core,
                                                                  const std::string& tenant_id) {
    RemovalPreview preview;
    auto open = Queue::open_jobs_by_tenant(core.queue_path);
    if (!open) return std::unexpected(open.error().display());
    if (auto it = open->find(tenant_id); it != open->end()) preview.open_jobs = as_count(it->second);

    if (database_absent(core.queue_path)) return preview;
    auto queue = Queue::open(core.queue_path);
    if (!queue) return std::unexpected(queue.error().display());
    auto pending = queue->pending_results_for_tenant(tenant_id);
    if (!pending) return std::unexpected(pending.error().display());
    preview.pending_results = pending->size();
    return preview;
}

std::expected<RemovalPreview, std::string> reset_preview(const state::AppCore& core) {
    RemovalPreview preview;
    if (!database_absent(core.queue_path)) {
        auto counters = Queue::counters(core.queue_path);
        if (!counters) return std::unexpected(counters.error().display());
        preview.pending_results = counters->results_pending_upload;
    }
    auto open = Queue::open_job_count(core.queue_path);
    if (!open) return std::unexpected(open.error().display());
    preview.open_jobs = *open;
    return preview;
}

asio::awaitable<std::expected<void, std::string>> logout_account(state::AppState& state, const state::AppCore& core,
                                                                 std::string tenant_id) {
    const std::shared_ptr<state::EngineSlot> slot = state.engine_slot;
    // The account's tokens, and whether it has a record (an account that waits for a new
    // activation has no tokens left, only its record and its data).
    struct Binding {
        std::optional<records::TokenSet> tokens;
        bool has_record = false;
    };
    using Found = std::expected<Binding, std::string>;
    auto read_binding = [core, tenant_id]() -> Found {
        auto read = core.token_store->read_tokens_for(tenant_id);
        if (!read) {
            VELMOR_LOG_ERROR(
                kTarget, fmt::format("Trennen: Bindungen konnten nicht gelesen werden: {}", read.error().display()));
            return std::unexpected(read.error().display());
        }
        Binding binding{.tokens = std::move(*read)};
        if (!binding.tokens) binding.has_record = has_record(core, tenant_id);
        return binding;
    };
    auto found = co_await off_the_loop(std::move(read_binding));
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!found->tokens && !found->has_record) co_return std::unexpected(std::string(kNotBound));

    co_await stop_running_engine(*slot);

    // Asked before anything local goes; an unconfirmed logout never keeps the account here.
    // Without tokens there is nothing to ask the cloud; the local data goes as for any account.
    if (!found->tokens) {
        VELMOR_LOG_INFO(kTarget, "Abmelden eines Accounts ohne Tokens: nur lokal", {"tenant_id", tenant_id});
    } else if (auto failed = co_await ask_cloud_to_forget(core, tenant_id, std::move(*found->tokens))) {
        VELMOR_LOG_WARN(kTarget, fmt::format("Serverseitiges Abmelden nicht bestätigt: {}", *failed),
                        {"tenant_id", tenant_id});
        core.event_log_handle->push_for_tenant(
            tenant_id, EventLevel::Warn, "binding_logout_unconfirmed",
            "Serverseitiges Abmelden nicht bestätigt — Gerät bitte im Browser entfernen");
    }

    auto remove_locally = [queue_path = core.queue_path, store = core.config_handle, tokens = core.token_store,
                           tenant_id]() -> std::expected<void, std::string> {
        auto queue = Queue::open(queue_path);
        if (!queue) {
            VELMOR_LOG_ERROR(kTarget, fmt::format("Trennen: Warteschlange konnte nicht geöffnet werden: {}",
                                                  queue.error().display()));
            return std::unexpected(queue.error().display());
        }
        auto gone = config_store::remove_tenant(*queue, *store, *tokens, tenant_id);
        if (!gone) {
            VELMOR_LOG_ERROR(kTarget,
                             fmt::format("Trennen: lokales Abräumen fehlgeschlagen: {}", gone.error().display()));
            return std::unexpected(gone.error().display());
        }
        return {};
    };
    auto removed = co_await off_the_loop(std::move(remove_locally));
    if (removed) {
        core.event_log_handle->push_for_tenant(tenant_id, EventLevel::Info, "binding_logged_out", "Account getrennt");
    }
    // Also after a failed removal: the other accounts keep their engine.
    co_await restart_engine(core, *slot);
    co_return removed;
}

asio::awaitable<std::expected<void, std::string>> reset_all_local_data(state::AppState& state,
                                                                       const state::AppCore& core) {
    const std::shared_ptr<state::EngineSlot> slot = state.engine_slot;
    co_await stop_running_engine(*slot);

    auto wipe = [core]() -> std::expected<void, std::string> {
        // The polls' kept connection holds the queue file open; let it go so the file can be removed
        // where an open file cannot be (the next poll finds no file and reads it as such).
        core.queue_reader->release();
        auto reset = config_store::reset_local_data(core.queue_path, *core.config_handle, *core.token_store,
                                                    core.spool_dir, core.archive_dir);
        if (!reset) {
            VELMOR_LOG_ERROR(kTarget,
                             fmt::format("Lokale Daten konnten nicht gelöscht werden: {}", reset.error().display()));
            return std::unexpected(reset.error().display());
        }
        auto staged = updater::remove_staged(core.data_dir);
        if (!staged) {
            VELMOR_LOG_ERROR(kTarget, fmt::format("Abgelegtes Update konnte nicht gelöscht werden: {}",
                                                  staged.error().system_text()));
            return std::unexpected(staged.error().system_text());
        }
        return {};
    };
    auto wiped = co_await off_the_loop(std::move(wipe));
    if (!wiped) co_return wiped;
    core.event_log_handle->push(EventLevel::Info, "local_data_reset", "Velmor Daveziz zurückgesetzt");
    co_return std::expected<void, std::string>{};
}

}  // namespace velmor_daveziz_lib::app_core
