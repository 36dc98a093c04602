// Diagnostics and information: the export, the overview counters, error-report consent.
#include <chrono>
#include <exception>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/json/writer.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/util/path_text.hpp"
#include "velmor_daveziz_lib/app_core/diagnostics.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"
#include "velmor_daveziz_lib/app_core/link.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"
#include "velmor_daveziz_lib/sentry_report/sentry_report.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::commands {

namespace {

// Answered when the export gave no result at all, as opposed to a failure that brings its own
// text.
constexpr std::string_view kExportAborted = "Diagnose-Bundle konnte nicht erstellt werden";

// Joins a fallible read to its JSON writer: the writer is called only on success, and a failure's
// text is answered as it is.
template <class T, class Write>
Outcome answer(const std::expected<T, std::string>& result, Write write) {
    if (!result) return std::unexpected(result.error());
    return write(*result);
}

asio::awaitable<Outcome> get_overview_counters(std::shared_ptr<const Context> c, Args) {
    co_return answer(app_core::overview_counters(c->state->core()), views::write_overview_counters);
}

asio::awaitable<Outcome> get_error_reporting_config(std::shared_ptr<const Context> c, Args) {
    co_return answer(app_core::error_reporting_config(c->state->core()), views::write_error_reporting_config);
}

asio::awaitable<Outcome> get_error_reporting(std::shared_ptr<const Context> c, Args) {
    // A lambda is passed because the value is a plain bool, which the general JSON writer turns
    // into true or false.
    co_return answer(app_core::error_reporting_enabled(c->state->core()),
                     [](bool enabled) { return proxy_core::json::to_text(enabled); });
}

// The client is switched only once the consent is stored, so that the two never disagree.
asio::awaitable<Outcome> set_error_reporting(std::shared_ptr<const Context> c, Args a) {
    const bool enabled = a.boolean("enabled");
    // A failed store returns from here, leaving the client in its former setting.
    if (auto stored = app_core::set_error_reporting(c->state->core(), enabled); !stored) {
        co_return std::unexpected(stored.error());
    }
    sentry_report::set_enabled(enabled);
    co_return std::string("null");
}

// "revoked" outweighs "reonboarding_required": a revoked account cannot be brought back by the user.
std::optional<std::string> worst_last_exit(const std::vector<views::AccountRow>& accounts) {
    // The outer loop runs over the exit kinds, not the accounts, and that gives the ranking. With
    // a first account at reonboarding and a second one revoked, the first pass skips the former
    // and returns revoked. Swapping the loops would answer by account order instead.
    for (std::string_view exit : {views::kLastExitRevoked, views::kLastExitReonboardingRequired}) {
        for (const auto& row : accounts) {
            if (row.last_exit == exit) return std::string(exit);
        }
    }
    // No account has either exit, which includes an empty account list.
    return std::nullopt;
}

// Collects the link status and start time into a request, runs the export off the executor's
// thread and answers its result. The status is taken once, so the pairing, engine and account
// entries in the bundle come from the same reading.
asio::awaitable<Outcome> export_debug_bundle(std::shared_ptr<const Context> c, Args a) {
    const state::AppCore core = c->state->core();
    const views::LinkStatus status = app_core::link_status(core, *c->state->engine_slot);
    // The cast cuts fractions of a second towards zero, so 1.9 s after the epoch counts as 1.
    const auto started =
        std::chrono::duration_cast<std::chrono::seconds>(c->state->started_at.time_since_epoch()).count();
    // Must come before the unsigned cast below, where -1 would become 18446744073709551615.
    if (started < 0) co_return std::unexpected(std::string("Startzeit liegt vor der Unix-Epoche"));

    app_core::BundleRequest request{
        .dest = proxy_core::util::path_from_utf8(a.text("dest")),
        .app_version = core.app_version,
        .started_at_unix = static_cast<std::uint64_t>(started),
        .paired = status.paired,
        .engine_running = status.engine_running,
        .last_exit = worst_last_exit(status.accounts),
        .bindings = {},
    };
    // The request's own last_exit is the worst over the accounts; here each account keeps its
    // individual one, so the bundle can show which account it came from.
    for (const auto& row : status.accounts) {
        request.bindings.push_back(
            {.tenant_id = row.tenant_id, .connected = row.connected, .last_exit = row.last_exit});
    }

    // Reading the configuration, copying the activity log and writing the zip all block.
    auto work = [core = c->state->core(), request = std::move(request)] {
        // The closure owns its core and the request, so the work does not depend on locals of the
        // coroutine while it runs elsewhere.
        return app_core::export_debug_bundle(core, request);
    };
    // Two layers: the outer optional stays empty if the work never delivered a result, the inner
    // expected tells the export's success from its failure.
    std::optional<std::expected<proxy_core::bundle::DebugBundleResult, std::string>> exported;
    try {
        auto done = co_await proxy_core::async::run_blocking(std::move(work));
        // An empty outcome of run_blocking leaves exported unset and so ends in the same answer as
        // an exception.
        if (done) exported = std::move(*done);
    } catch (const std::exception& e) {
        // An export that ended abnormally has no text of its own to show the user.
        VELMOR_LOG_ERROR(app_core::kTarget, "Diagnose-Export abgebrochen", {"error", std::string(e.what())});
    }
    if (!exported) co_return std::unexpected(std::string(kExportAborted));
    co_return answer(*exported, views::write_debug_bundle_result);
}

}  // namespace

// These entries fill the asynchronous slot, so even the short reads run as tasks.
void add_diagnostics_commands(std::vector<Command>& table) {
    table.push_back({"export_debug_bundle", {{"dest", ArgType::Text}}, {}, export_debug_bundle});
    table.push_back({"get_overview_counters", {}, {}, get_overview_counters});
    table.push_back({"get_error_reporting_config", {}, {}, get_error_reporting_config});
    table.push_back({"set_error_reporting", {{"enabled", ArgType::Bool}}, {}, set_error_reporting});
    table.push_back({"get_error_reporting", {}, {}, get_error_reporting});
}

}  // namespace velmor_daveziz_lib::commands
