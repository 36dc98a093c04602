/*
 * Gathers figures and settings for display and writes the debug bundle. The overview takes its
 * counts from the queue under a short lease and then spreads them over the accounts on show. The
 * error reporting switch is read from and written to the configuration file, and each change
 * leaves an event. The bundle combines the core's paths and events with the state passed in by the
 * caller.
 */
#include "velmor_daveziz_lib/app_core/diagnostics.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "proxy_core/bundle/writer.hpp"
#include "proxy_core/defaults/defaults.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/queue/reader.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"
#include "velmor_daveziz_lib/app_core/link.hpp"

namespace velmor_daveziz_lib::app_core {

namespace bundle = proxy_core::bundle;
namespace config_store = proxy_core::config_store;
namespace fs = std::filesystem;
namespace records = proxy_core::records;
using proxy_core::queue::OpenJobCounts;
using proxy_core::queue::PendingResultCounts;

namespace {

// A plain cast would turn -1 into 18446744073709551615, so negative counts become 0.
std::uint64_t as_count(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

}  // namespace

// Fails if the reader cannot be leased or the pending results cannot be counted. The other figures
// fall back to 0.
std::expected<views::OverviewCounters, std::string> overview_counters(const state::AppCore& core,
                                                                      const proxy_core::util::Clock& clock) {
    // A clock before 1970 is treated as 0, which keeps the window's start from sliding further
    // back.
    const std::int64_t now = std::max<std::int64_t>(clock.unix_seconds(), 0);
    views::OverviewCounters out;
    OpenJobCounts open;
    PendingResultCounts pending;
    {
        // The core's kept reader (it brings a file from an older build up to the current schema once);
        // a file that cannot be opened fails the call. Its lock is held for the queue's reads only.
        auto reader = core.queue_reader->lease();
        if (!reader) return std::unexpected(reader.error().display());
        // The 24-hour figures and the open jobs are shown as 0 when they cannot be counted; the
        // pending results end the call with their error.
        std::tie(out.jobs_last_24h, out.failed_last_24h) =
            (*reader)->jobs_since(now - kOverviewWindowSeconds).value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
        open = (*reader)->open_jobs().value_or(OpenJobCounts{});
        auto counted = (*reader)->pending_results();
        if (!counted) return std::unexpected(counted.error().display());
        // Moved to a variable outside the block, because the lease ends with it and the accounts
        // are matched without the lock.
        pending = std::move(*counted);
    }

    // The same accounts as the link status shows, so every card finds its figures.
    for (const auto& shown : shown_accounts(core).accounts) {
        // An account with no entry in a map keeps the initial value of that counter.
        views::AccountCounters account{.tenant_id = shown.tenant_id};
        if (auto it = open.by_tenant.find(shown.tenant_id); it != open.by_tenant.end()) {
            account.open_jobs = as_count(it->second);
        }
        if (auto it = pending.by_tenant.find(shown.tenant_id); it != pending.by_tenant.end()) {
            account.pending_results = it->second;
        }
        out.per_account.push_back(std::move(account));
    }
    // The totals come from the queue and are not summed over the cards, so they do not depend on
    // which accounts are shown.
    out.pending_results = pending.total;
    out.open_jobs = open.total;
    return out;
}

std::expected<bool, std::string> error_reporting_enabled(const state::AppCore& core) {
    auto loaded = config_store::load_without_tenants_cached(*core.config_handle);
    if (!loaded) return std::unexpected(loaded.error().display());
    // The second half of the loaded pair holds the settings.
    return loaded->second.error_reporting;
}

std::expected<views::ErrorReportingConfig, std::string> error_reporting_config(const state::AppCore& core) {
    auto enabled = error_reporting_enabled(core);
    // A file that cannot be read is passed on as an error, so it is not mistaken for reporting
    // being switched off.
    if (!enabled) return std::unexpected(enabled.error());
    return views::ErrorReportingConfig{
        .dsn = proxy_core::defaults::error_report_dsn(),
        .release = core.app_version,
        .environment = proxy_core::defaults::error_report_environment(),
        .enabled = *enabled,
    };
}

// The event is written only after the update has succeeded, so the log does not show a change that
// was not stored.
std::expected<void, std::string> set_error_reporting(const state::AppCore& core, bool enabled) {
    auto stored = config_store::update(
        *core.config_handle, [enabled](records::ConfigFile& file) { file.settings.error_reporting = enabled; });
    if (!stored) return std::unexpected(stored.error().display());
    core.event_log_handle->push(proxy_core::event_log::EventLevel::Info, "error_reporting_changed",
                                enabled ? "Fehlermeldungen aktiviert" : "Fehlermeldungen deaktiviert");
    return {};
}

// Collects the whole input first and writes it in one call at the end. Paths and events come from
// the core, while the pairing and engine state come from the request.
std::expected<proxy_core::bundle::DebugBundleResult, std::string> export_debug_bundle(const state::AppCore& core,
                                                                                      const BundleRequest& request) {
    bundle::DebugBundleInput input;
    input.env = proxy_core::defaults::gather_env_overrides();
    const auto registry = connector_registry(core.spool_dir);
    // The gathering step asks for the schema of a device's connector by kind. A kind the registry
    // does not know gives an empty schema answer instead of ending the export.
    input.config = bundle::gather_config(*core.config_handle, [&registry](std::string_view kind) {
        std::optional<bundle::Schema> schema;
        if (auto connector = registry->get(kind)) schema = connector->config_schema();
        return schema;
    });
    input.logs_dir = core.logs_dir;
    input.spool_dir = core.spool_dir;
    input.queue_path = core.queue_path;
    input.app_version = request.app_version;
    input.bindings = request.bindings;
    input.last_exit = request.last_exit;
    input.started_at_unix = request.started_at_unix;
    input.paired = request.paired;
    input.engine_running = request.engine_running;
    // Asks for 500 recent events, which limits how much of the event log goes into the bundle.
    input.events = core.event_log_handle->recent(500);

    auto written = bundle::write_debug_bundle(input, request.dest);
    if (!written) {
        // The same cause goes to the log and to the caller, each with its own lead text.
        const std::string text = written.error().display();
        VELMOR_LOG_ERROR(kTarget, fmt::format("Diagnose-Bundle konnte nicht geschrieben werden: {}", text));
        return std::unexpected(fmt::format("Diagnose-Bundle konnte nicht erstellt werden: {}", text));
    }
    return std::move(*written);
}

}  // namespace velmor_daveziz_lib::app_core
