// What the Overview page counts, the user's consent to error reports, and the diagnostics export.
//
// Contract:
// - Nothing here keeps state of its own: every call reads the queue database, the credential store
//   and the activity log afresh, and config.bin through the store's copy (read again whenever the
//   file changed).
// - `overview_counters` reads every figure over one read-only connection, and only when the file
//   exists. A file below the current schema version is first opened read-write once (which creates
//   missing tables and migrates). It fails only with the queue's display text: when the existing
//   database cannot be opened, or the count of pending results fails. The 24-hour counts, the
//   open-job counts and an unreadable credential store fall back to zero or empty.
//   "The last 24 hours" is exactly 86400 s back from the clock's now, the boundary included.
// - The consent is `error_reporting` in config.bin (true while no file exists). Reading it takes no
//   lock; `set_error_reporting` rewrites the whole file under the store's write lock and records
//   "error_reporting_changed" after the lock is released, on every success, also without a change.
//   It only stores the consent: switching the error-report client is the caller's.
// - `export_debug_bundle` blocks while the bundle is written (call it on a blocking worker). An
//   unreadable configuration never fails it (the bundle records it); only the bundle writer's
//   failure does, logged and answered as "Diagnose-Bundle konnte nicht erstellt werden: {text}".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "proxy_core/bundle/input.hpp"
#include "proxy_core/util/clock.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::app_core {

inline constexpr std::int64_t kOverviewWindowSeconds = 86400;

std::expected<views::OverviewCounters, std::string> overview_counters(
    const state::AppCore& core, const proxy_core::util::Clock& clock = proxy_core::util::system_clock());

std::expected<bool, std::string> error_reporting_enabled(const state::AppCore& core);
std::expected<views::ErrorReportingConfig, std::string> error_reporting_config(const state::AppCore& core);
std::expected<void, std::string> set_error_reporting(const state::AppCore& core, bool enabled);

// What the export command hands in from the link status and the application state.
struct BundleRequest {
    std::filesystem::path dest;
    std::string app_version;
    std::uint64_t started_at_unix = 0;
    bool paired = false;
    bool engine_running = false;
    std::optional<std::string> last_exit;
    std::vector<proxy_core::bundle::BindingSummary> bindings;
};

std::expected<proxy_core::bundle::DebugBundleResult, std::string> export_debug_bundle(const state::AppCore& core,
                                                                                      const BundleRequest& request);

}  // namespace velmor_daveziz_lib::app_core
