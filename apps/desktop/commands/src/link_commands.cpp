// The engine and account-link commands.
#include "proxy_core/json/writer.hpp"
#include "proxy_core/log/log.hpp"
#include "velmor_daveziz_lib/app_core/link.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::commands {

namespace json = proxy_core::json;
namespace {

asio::awaitable<Outcome> get_link_status(std::shared_ptr<const Context> c, Args) {
    co_return views::write_link_status(app_core::link_status(c->state->core(), *c->state->engine_slot));
}

asio::awaitable<Outcome> list_accounts(std::shared_ptr<const Context> c, Args) {
    const state::AppCore core = c->state->core();
    // One of the two is enough: an engine that is still starting gives the same hint as one that
    // runs already.
    const bool hint = c->state->engine_slot->running() || core.engine_starting->load();
    co_return json::to_text(app_core::list_bindings(core, hint));
}

asio::awaitable<Outcome> reconnect_account(std::shared_ptr<const Context> c, Args a) {
    // The core is a local of the coroutine and the arguments came in by value, so both live in its
    // frame and stay valid while the reconnect is awaited.
    const state::AppCore core = c->state->core();
    co_return null_answer(co_await app_core::reconnect_account(core, *c->state->engine_slot, a.text("tenantId")));
}

asio::awaitable<Outcome> poll_jobs_now(std::shared_ptr<const Context> c, Args) {
    co_return null_answer(app_core::poll_jobs_now(c->state->core(), *c->state->engine_slot));
}

// Never answers when the restart works: the process is replaced.
asio::awaitable<Outcome> restart_app(std::shared_ptr<const Context> c, Args) {
    // Control comes back here only with an error. It goes to the log as well as to the caller,
    // because an answer alone would leave no trace in the log.
    const platform::PlatformError failed = c->shell.restart();
    VELMOR_LOG_ERROR("velmor_daveziz_lib", "Neustart fehlgeschlagen", {"error", failed.display()});
    co_return std::unexpected(failed.display());
}

}  // namespace

void add_link_commands(std::vector<Command>& table) {
    // The third member of a Command takes a handler that answers directly and the fourth takes a
    // coroutine. The commands here fill the fourth and leave the third empty.
    table.push_back({"get_link_status", {}, {}, get_link_status});
    table.push_back({"list_accounts", {}, {}, list_accounts});
    table.push_back({"reconnect_account", {{"tenantId", ArgType::Text}}, {}, reconnect_account});
    table.push_back({"poll_jobs_now", {}, {}, poll_jobs_now});
    table.push_back({"restart_app", {}, {}, restart_app});
}

}  // namespace velmor_daveziz_lib::commands
