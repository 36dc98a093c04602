// The update check on request.
#include "proxy_core/async/run_blocking.hpp"
#include "velmor_daveziz_lib/app_core/settings.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"
#include "velmor_daveziz_lib/updater/updater.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::commands {

namespace {

asio::awaitable<Outcome> check_for_update_now(std::shared_ptr<const Context> c, Args a) {
    // Without an installer the command is refused here, before a pool thread is taken and before
    // the installer is dereferenced below.
    if (c->shell.installer == nullptr) co_return std::unexpected(std::string(kNotYetAvailable));
    const bool download = a.boolean("download");
    // The check downloads over blocking curl calls.
    auto work = [c, download]() -> Outcome {
        state::AppState& s = *c->state;
        const updater::Context ctx{
            .data_dir = s.data_dir,
            .app_version = s.app_version,
            .activities = *s.event_log_handle,
            .status = s.update_status,
            .check_running = s.update_check_running,
            .installer = *c->shell.installer,
            .restart = [c] { c->shell.restart(); },
        };
        // The preferences are handed over as functions, so each is read when the check asks for
        // it.
        const updater::UpdatePreferences preferences{
            .auto_update = [c] { return app_core::auto_update(c->state->core()); },
            .update_channel = [c] { return app_core::update_channel(c->state->core()); },
        };
        auto checked = updater::check_for_update_now(ctx, preferences, download);
        if (!checked) return std::unexpected(checked.error());
        // An empty result is no error: the check went through without a status to report, and the
        // answer is null.
        if (!*checked) return std::string("null");
        return views::write_update_status(**checked);
    };
    auto done = co_await proxy_core::async::run_blocking(std::move(work));
    // Two layers of failure meet here: this one means that the work gave no result at all, while
    // an error of the check itself lies inside the Outcome returned below.
    if (!done) co_return std::unexpected(std::string("Update-Prüfung abgebrochen"));
    co_return std::move(*done);
}

}  // namespace

void add_update_commands(std::vector<Command>& table) {
    table.push_back({"check_for_update_now", {{"download", ArgType::Bool}}, {}, check_for_update_now});
}

}  // namespace velmor_daveziz_lib::commands
