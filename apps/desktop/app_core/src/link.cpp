/*
 * Builds the account list and the link status for the user interface, and passes reconnect and
 * poll requests to the engine in the slot. The accounts come from merging the configuration's
 * tenant records with the token store's bindings. Each row is then filled from its record, the
 * in-memory link status map and figures read from the queue. That merge has to run first, since it
 * decides which accounts the queue is asked about and the order of the rows. Requests to the
 * engine are made under the slot's mutex, so the engine cannot be swapped out in the middle of a
 * call.
 */
#include "velmor_daveziz_lib/app_core/link.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/reader.hpp"
#include "velmor_daveziz_lib/app_core/config_problem.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"

namespace velmor_daveziz_lib::app_core {

namespace records = proxy_core::records;
using proxy_core::event_log::EventLevel;

namespace {

// What the rows and the link status take from the queue; empty when it cannot be read (the rows
// then show no figures).
struct QueueFigures {
    std::map<std::string, std::int64_t> open_jobs;
    std::map<std::string, std::int64_t> last_activity;
    // Also zero when the count could not be read, so zero does not prove that nothing is waiting.
    std::uint64_t unassigned_pending = 0;
};

// Read over the core's kept reader, whose lock is held for these reads only.
QueueFigures queue_figures(const state::AppCore& core, const std::vector<ShownAccount>& accounts) {
    QueueFigures figures;
    auto reader = core.queue_reader->lease();
    if (!reader) return figures;
    if (auto open = (*reader)->open_jobs()) figures.open_jobs = std::move(open->by_tenant);
    std::vector<std::string> tenant_ids;
    tenant_ids.reserve(accounts.size());
    for (const auto& account : accounts) tenant_ids.push_back(account.tenant_id);
    figures.last_activity = (*reader)->last_activity_of(tenant_ids);
    figures.unassigned_pending = (*reader)->unassigned_pending_count().value_or(0);
    return figures;
}

// Returns a pointer into the given vector, valid as long as that vector is not changed. Null is a
// normal answer: an account may be known by its tokens alone.
const records::TenantRecord* record_of(const std::vector<records::TenantRecord>& tenants, const std::string& id) {
    for (const auto& record : tenants) {
        if (record.tenant_id == id) return &record;
    }
    return nullptr;
}

// Makes one row for each shown account, in the same order. The steps build on each other: the link
// map's state is written first, and the check for missing tokens then overrides it.
std::vector<views::AccountRow> account_rows(const state::AppCore& core, bool connecting_hint,
                                            const ShownAccounts& shown, const QueueFigures& figures) {
    const auto& open_jobs = figures.open_jobs;
    const auto& last_activity = figures.last_activity;

    std::vector<views::AccountRow> rows;
    rows.reserve(shown.accounts.size());
    for (const auto& account : shown.accounts) {
        views::AccountRow row;
        row.tenant_id = account.tenant_id;
        if (const auto* record = record_of(shown.tenants, account.tenant_id)) {
            // Assigns just the AccountInfo part of the row and leaves its other fields alone,
            // which is why the lab request device is copied separately.
            static_cast<records::AccountInfo&>(row) = *record;
            row.lab_request_device_id = record->lab_request_device_id;
        }
        const auto link = core.link_status_map->get(account.tenant_id);
        if (link) {
            row.connected = link->connected;
            if (link->last_exit) row.last_exit = std::string(proxy_core::engine::as_str(*link->last_exit));
            row.last_daveziz_at = link->last_contact;
        }
        if (!account.bound) {
            // No tokens left: the link cannot run, whatever the map last held (also after a restart,
            // when it holds nothing).
            row.connected = false;
            // An exit reason the map still holds is kept; the general one fills the gap when there
            // is none.
            if (!row.last_exit) {
                row.last_exit =
                    std::string(proxy_core::engine::as_str(proxy_core::engine::LinkExit::ReonboardingRequired));
            }
        }
        // True while a first outcome is still awaited. A bound account with the hint set and no
        // map entry counts as connecting; once the entry shows a connection, a report or an exit
        // reason it no longer does. Without tokens it is false whatever the hint says.
        row.connecting =
            account.bound && connecting_hint && (!link || (!link->connected && !link->reported && !link->last_exit));
        // The count is signed in the map, so zero and negative values are held back here; a cast
        // of -1 would show an enormous number.
        if (auto it = open_jobs.find(account.tenant_id); it != open_jobs.end() && it->second > 0) {
            row.open_jobs = static_cast<std::uint64_t>(it->second);
        }
        if (auto it = last_activity.find(account.tenant_id); it != last_activity.end()) {
            row.last_transfer_at = it->second;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

// Merges records and bindings into one list without duplicates. With records A and B and bindings
// B and C the result is A without tokens, B with tokens, C with tokens. If the configuration
// cannot be read, the accounts come from the bindings alone and config_error says why.
ShownAccounts shown_accounts(const state::AppCore& core) {
    ShownAccounts shown;
    auto bindings = core.token_store->known_bindings();
    // A store that cannot be read shows nothing, rather than every account as needing a new activation.
    if (!bindings) return shown;
    if (auto file = proxy_core::config_store::load_cached(*core.config_handle)) {
        shown.tenants = std::move(file->tenants);
        // When note_config_read returns true, the bindings taken above date from before that call
        // and are read again, so that records and tokens are compared in their present state.
        if (note_config_read(core, {})) {
            bindings = core.token_store->read_bindings();
            if (!bindings) return ShownAccounts{};
        }
    } else {
        (void)note_config_read(core, std::unexpected(file.error()));
        // Moved last, because the line above still passes a copy of the same error on.
        shown.config_error = std::move(file.error());
    }
    // Looks at the list as it grows, so an id that occurs twice within one source is also added
    // once.
    const auto listed = [&](const std::string& tenant_id) {
        return std::any_of(shown.accounts.begin(), shown.accounts.end(),
                           [&](const ShownAccount& a) { return a.tenant_id == tenant_id; });
    };
    const auto bound = [&](const std::string& tenant_id) {
        return std::any_of(bindings->begin(), bindings->end(),
                           [&](const records::StoredBinding& b) { return b.tenant_id == tenant_id; });
    };
    // An upper bound: accounts found in both sources take one place, not two.
    shown.accounts.reserve(bindings->size() + shown.tenants.size());
    // The records' order first: it changes only when an account is activated or logged out. An
    // account whose tokens were purged because the cloud refused them for good keeps its record,
    // its jobs and its buffered results, and its place, until it is activated again or logged out.
    for (const auto& record : shown.tenants) {
        if (!listed(record.tenant_id)) shown.accounts.push_back({record.tenant_id, bound(record.tenant_id)});
    }
    for (const auto& binding : *bindings) {
        // Bound without a search, since the entry comes from the bindings themselves.
        if (!listed(binding.tenant_id)) shown.accounts.push_back({binding.tenant_id, true});
    }
    return shown;
}

// The caller decides whether unreported links may show as connecting; link_status works out that
// hint itself from the engine's state.
std::vector<views::AccountRow> list_bindings(const state::AppCore& core, bool connecting_hint) {
    const ShownAccounts shown = shown_accounts(core);
    return account_rows(core, connecting_hint, shown, queue_figures(core, shown.accounts));
}

// Takes the accounts once and uses that one snapshot for the queue figures and the rows, so both
// speak of the same accounts.
views::LinkStatus link_status(const state::AppCore& core, state::EngineSlot& slot) {
    if (core.data_folder) core.data_folder->check();
    views::LinkStatus status;
    status.engine_running = slot.running();
    status.engine_starting = core.engine_starting->load();
    const ShownAccounts shown = shown_accounts(core);
    const QueueFigures figures = queue_figures(core, shown.accounts);
    // A link can be on its way up while the engine runs or is being started; otherwise no row may
    // claim to be connecting.
    status.accounts = account_rows(core, status.engine_running || status.engine_starting, shown, figures);
    status.open_results = figures.unassigned_pending;
    // Counts the accounts shown, including those whose tokens are gone, so such an account still
    // appears as paired and in need of activation.
    status.paired = !status.accounts.empty();
    if (shown.config_error) status.config_problem = config_problem_of(*shown.config_error);
    return status;
}

namespace {

// The second look at the slot: the activity is recorded before the lock is released.
std::expected<void, std::string> wake_link(const state::AppCore& core, state::EngineSlot& slot,
                                           const std::string& tenant_id) {
    // Between the caller's running() check and this lock a start may have taken the engine out of
    // the slot, hence the new test for null.
    std::lock_guard lock(slot.mutex);
    if (!slot.engine) {
        return std::unexpected(std::string("Die Engine läuft nicht — erneutes Verbinden ist nicht möglich"));
    }
    // False is reported as an account without a link to wake, which a new activation has to bring
    // back.
    if (!slot.engine->reconnect(tenant_id)) {
        return std::unexpected(std::string("Für diesen Account läuft keine Verbindung mehr — bitte neu aktivieren"));
    }
    core.event_log_handle->push_for_tenant(tenant_id, EventLevel::Info, "reconnect_requested",
                                           "Verbindungsversuch angestoßen");
    return {};
}

}  // namespace

// The tenant id is taken by value because the coroutine reads it after a suspension, when a
// caller's string might be gone. core and slot remain references and must outlive the call.
asio::awaitable<std::expected<void, std::string>> reconnect_account(const state::AppCore& core, state::EngineSlot& slot,
                                                                    std::string tenant_id) {
    // A start under way builds a client for each binding it read, so this request adds nothing and
    // counts as done.
    if (core.engine_starting->load()) co_return std::expected<void, std::string>{};
    if (!slot.running()) {
        // With no engine there is no link to wake, so the whole engine is started, and that covers
        // the other accounts too. The flag is cleared straight after the await, ahead of the error
        // check, so a failed start does not leave it set.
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

// Asks the running engine to poll at once and does not wait for the outcome. The number of
// accounts woken goes into the event text, "(2 Accounts)" for two; zero is still a success.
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
