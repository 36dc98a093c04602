#include "velmor_daveziz_lib/app_core/link.hpp"

#include <fmt/format.h>

#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/reader.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"

namespace velmor_daveziz_lib::app_core {

namespace records = proxy_core::records;
using records::EventLevel;

namespace {

// What the rows and the link status take from the queue; empty when it cannot be read (the rows
// then show no figures).
struct QueueFigures {
    std::map<std::string, std::int64_t> open_jobs;
    std::map<std::string, std::int64_t> last_activity;
    std::uint64_t unassigned_pending = 0;
};

// Read over the core's kept reader, whose lock is held for these reads only.
QueueFigures queue_figures(const state::AppCore& core, const std::vector<proxy_core::cloud::StoredBinding>& bindings) {
    QueueFigures figures;
    auto reader = core.queue_reader->lease();
    if (!reader) return figures;
    if (auto open = (*reader)->open_jobs()) figures.open_jobs = std::move(open->by_tenant);
    std::vector<std::string> tenant_ids;
    tenant_ids.reserve(bindings.size());
    for (const auto& binding : bindings) tenant_ids.push_back(binding.tenant_id);
    figures.last_activity = (*reader)->last_activity_of(tenant_ids);
    figures.unassigned_pending = (*reader)->unassigned_pending_count().value_or(0);
    return figures;
}

std::vector<records::AccountRow> account_rows(const state::AppCore& core, bool connecting_hint,
                                              const std::vector<proxy_core::cloud::StoredBinding>& bindings,
                                              const QueueFigures& figures) {
    std::vector<records::TenantRecord> tenants;
    if (auto file = proxy_core::config_store::load_cached(*core.config_handle)) {
        tenants = std::move(file->tenants);
    } else {
        VELMOR_LOG_WARN(kTarget, fmt::format("Bindungen konnten nicht gelesen werden: {}", file.error().display()));
    }
    const auto& open_jobs = figures.open_jobs;
    const auto& last_activity = figures.last_activity;

    std::vector<records::AccountRow> rows;
    for (const auto& binding : bindings) {
        records::AccountRow row;
        row.tenant_id = binding.tenant_id;
        for (const auto& record : tenants) {
            if (record.tenant_id != binding.tenant_id) continue;
            row.company_uuid = record.company_uuid;
            row.company_name = record.company_name;
            row.device_id = record.device_id;
            row.device_name = record.device_name;
            row.connected_since = record.connected_since;
            row.last_seen_at = record.last_seen_at;
            row.lab_request_device_id = record.lab_request_device_id;
            break;
        }
        const auto link = core.link_status_map->get(binding.tenant_id);
        if (link) {
            row.connected = link->connected;
            if (link->last_exit) row.last_exit = std::string(proxy_core::engine::as_str(*link->last_exit));
            row.last_daveziz_at = link->last_contact;
        }
        row.connecting = connecting_hint && (!link || (!link->connected && !link->reported && !link->last_exit));
        if (auto it = open_jobs.find(binding.tenant_id); it != open_jobs.end() && it->second > 0) {
            row.open_jobs = static_cast<std::uint64_t>(it->second);
        }
        if (auto it = last_activity.find(binding.tenant_id); it != last_activity.end()) {
            row.last_transfer_at = it->second;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

std::vector<records::AccountRow> list_bindings(const state::AppCore& core, bool connecting_hint) {
    const auto bindings = core.token_store->bindings();
    return account_rows(core, connecting_hint, bindings, queue_figures(core, bindings));
}

records::LinkStatus link_status(const state::AppCore& core, state::EngineSlot& slot) {
    records::LinkStatus status;
    status.engine_running = slot.running();
    status.engine_starting = core.engine_starting->load();
    const auto bindings = core.token_store->bindings();
    const QueueFigures figures = queue_figures(core, bindings);
    status.accounts = account_rows(core, status.engine_running || status.engine_starting, bindings, figures);
    status.open_results = figures.unassigned_pending;
    status.paired = !status.accounts.empty();
    return status;
}

namespace {

// The second look at the slot: the activity is recorded before the lock is released.
std::expected<void, std::string> wake_link(const state::AppCore& core, state::EngineSlot& slot,
                                           const std::string& tenant_id) {
    std::lock_guard lock(slot.mutex);
    if (!slot.engine) {
        return std::unexpected(std::string("Die Engine läuft nicht — erneutes Verbinden ist nicht möglich"));
    }
    if (!slot.engine->reconnect(tenant_id)) {
        return std::unexpected(std::string("Für diesen Account läuft keine Verbindung mehr — bitte neu aktivieren"));
    }
    core.event_log_handle->push_for_tenant(tenant_id, EventLevel::Info, "reconnect_requested",
                                           "Verbindungsversuch angestoßen");
    return {};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> reconnect_account(const state::AppCore& core,
                                                                    state::EngineSlot& slot,
                                                                    std::string tenant_id) {
    if (core.engine_starting->load()) co_return std::expected<void, std::string>{};
    if (!slot.running()) {
        core.engine_starting->store(true);
        auto started = co_await start_engine(core, slot);
        core.engine_starting->store(false);
        if (!started) co_return std::unexpected(std::move(started.error()));
        core.event_log_handle->push_for_tenant(tenant_id, EventLevel::Info, "reconnect_requested",
                                               "Verbindungsversuch angestoßen");
        co_return std::expected<void, std::string>{};
    }
    co_return wake_link(core, slot, tenant_id);
}

std::expected<void, std::string> poll_jobs_now(const state::AppCore& core, state::EngineSlot& slot) {
    std::lock_guard lock(slot.mutex);
    if (!slot.engine) {
        return std::unexpected(std::string("Die Engine läuft nicht — es kann nichts abgerufen werden"));
    }
    const std::size_t woken = slot.engine->poll_now();
    core.event_log_handle->push(EventLevel::Info, "jobs_poll_requested",
                                fmt::format("Abruf angestoßen ({} Accounts)", woken));
    return {};
}

}  // namespace velmor_daveziz_lib::app_core
