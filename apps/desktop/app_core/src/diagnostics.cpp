#include "velmor_daveziz_lib/app_core/diagnostics.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "proxy_core/bundle/writer.hpp"
#include "proxy_core/defaults/defaults.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/queue.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"

namespace velmor_daveziz_lib::app_core {

namespace bundle = proxy_core::bundle;
namespace config_store = proxy_core::config_store;
namespace fs = std::filesystem;
namespace records = proxy_core::records;
using proxy_core::queue::Queue;

namespace {

// "No database yet" only when nothing is there under the name; a name that cannot be looked at is
// treated as present, so that the open that follows reports why it cannot be read.
bool queue_file_present(const fs::path& path) {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    return exists || ec;
}

std::uint64_t as_count(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

// The per-account rows and the whole-queue pending count, from an opened queue.
std::expected<void, std::string> count_pending(const fs::path& queue_path, records::OverviewCounters& out) {
    auto queue = Queue::open(queue_path);
    if (!queue) return std::unexpected(queue.error().display());
    for (auto& account : out.per_account) {
        auto pending = queue->pending_results_for_tenant(account.tenant_id);
        if (!pending) return std::unexpected(pending.error().display());
        account.pending_results = pending->size();
    }
    auto counters = Queue::counters(queue_path);
    if (!counters) return std::unexpected(counters.error().display());
    out.pending_results = counters->results_pending_upload;
    return {};
}

}  // namespace

std::expected<records::OverviewCounters, std::string> overview_counters(const state::AppCore& core,
                                                                        const proxy_core::util::Clock& clock) {
    const std::int64_t now = std::max<std::int64_t>(clock.unix_seconds(), 0);
    records::OverviewCounters out;
    std::tie(out.jobs_last_24h, out.failed_last_24h) = Queue::jobs_since(core.queue_path, now - kOverviewWindowSeconds);
    const auto open_by_tenant = Queue::open_jobs_by_tenant(core.queue_path).value_or(std::map<std::string, std::int64_t>{});

    for (const auto& binding : core.token_store->bindings()) {
        records::AccountCounters account{.tenant_id = binding.tenant_id};
        if (auto it = open_by_tenant.find(binding.tenant_id); it != open_by_tenant.end()) {
            account.open_jobs = as_count(it->second);
        }
        out.per_account.push_back(std::move(account));
    }
    if (queue_file_present(core.queue_path)) {
        if (auto counted = count_pending(core.queue_path, out); !counted) return std::unexpected(counted.error());
    }
    out.open_jobs = Queue::open_job_count(core.queue_path).value_or(0);
    return out;
}

std::expected<bool, std::string> error_reporting_enabled(const state::AppCore& core) {
    auto loaded = config_store::load_without_tenants(*core.config_handle);
    if (!loaded) return std::unexpected(loaded.error().display());
    return loaded->second.error_reporting;
}

std::expected<records::ErrorReportingConfig, std::string> error_reporting_config(const state::AppCore& core) {
    auto enabled = error_reporting_enabled(core);
    if (!enabled) return std::unexpected(enabled.error());
    return records::ErrorReportingConfig{
        .dsn = proxy_core::defaults::error_report_dsn(),
        .release = core.app_version,
        .environment = proxy_core::defaults::error_report_environment(),
        .enabled = *enabled,
    };
}

std::expected<void, std::string> set_error_reporting(const state::AppCore& core, bool enabled) {
    auto stored = config_store::update(*core.config_handle,
                                       [enabled](records::ConfigFile& file) { file.settings.error_reporting = enabled; });
    if (!stored) return std::unexpected(stored.error().display());
    core.event_log_handle->push(records::EventLevel::Info, "error_reporting_changed",
                                enabled ? "Fehlermeldungen aktiviert" : "Fehlermeldungen deaktiviert");
    return {};
}

std::expected<records::DebugBundleResult, std::string> export_debug_bundle(const state::AppCore& core,
                                                                           const BundleRequest& request) {
    bundle::DebugBundleInput input;
    input.env = proxy_core::defaults::gather_env_overrides();
    const auto registry = connector_registry(core.spool_dir);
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
    input.events = core.event_log_handle->recent(500);

    auto written = bundle::write_debug_bundle(input, request.dest);
    if (!written) {
        const std::string text = written.error().display();
        VELMOR_LOG_ERROR(kTarget, fmt::format("Diagnose-Bundle konnte nicht geschrieben werden: {}", text));
        return std::unexpected(fmt::format("Diagnose-Bundle konnte nicht erstellt werden: {}", text));
    }
    return std::move(*written);
}

}  // namespace velmor_daveziz_lib::app_core
