// Logging an account out and resetting all local data, with their previews.
#include "velmor_daveziz_lib/app_core/account_removal.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::commands {

namespace {

// Shared by both previews: the failure text passes through unchanged, and the JSON writer runs
// only when there is a preview to write.
Outcome preview_answer(const std::expected<views::RemovalPreview, std::string>& preview) {
    if (!preview) return std::unexpected(preview.error());
    return views::write_removal_preview(*preview);
}

// Nothing is awaited here, so the task holds its executor thread until the preview has been made.
asio::awaitable<Outcome> account_logout_preview(std::shared_ptr<const Context> c, Args a) {
    co_return preview_answer(app_core::account_logout_preview(c->state->core(), a.text("tenantId")));
}

asio::awaitable<Outcome> logout_account(std::shared_ptr<const Context> c, Args a) {
    // The local core lives in the coroutine frame, so it outlasts every suspension of the awaited
    // logout. The shared context held by the frame does the same for the state passed by
    // reference.
    const state::AppCore core = c->state->core();
    co_return null_answer(co_await app_core::logout_account(*c->state, core, a.text("tenantId")));
}

asio::awaitable<Outcome> reset_preview(std::shared_ptr<const Context> c, Args) {
    co_return preview_answer(app_core::reset_preview(c->state->core()));
}

asio::awaitable<Outcome> reset_all_local_data(std::shared_ptr<const Context> c, Args) {
    const state::AppCore core = c->state->core();
    co_return null_answer(co_await app_core::reset_all_local_data(*c->state, core));
}

}  // namespace

void add_account_removal_commands(std::vector<Command>& table) {
    // The empty third slot leaves the synchronous body unset, which is what sends these entries
    // down the dispatcher's asynchronous path.
    table.push_back({"logout_account", {{"tenantId", ArgType::Text}}, {}, logout_account});
    table.push_back({"account_logout_preview", {{"tenantId", ArgType::Text}}, {}, account_logout_preview});
    table.push_back({"reset_preview", {}, {}, reset_preview});
    table.push_back({"reset_all_local_data", {}, {}, reset_all_local_data});
}

}  // namespace velmor_daveziz_lib::commands
