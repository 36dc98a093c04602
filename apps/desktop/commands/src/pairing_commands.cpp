// The two commands of the device activation.
#include "proxy_core/json/writer.hpp"
#include "velmor_daveziz_lib/app_core/activation.hpp"
#include "velmor_daveziz_lib/app_core/config_problem.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::commands {

namespace {

// `tenantId`, optional: the account that "Neu aktivieren" gives a new login; the approval is then
// refused for a login of another practice.
asio::awaitable<Outcome> start_device_authorization(std::shared_ptr<const Context> c, Args args) {
    if (auto refused = app_core::pairing_refusal(c->state->core())) co_return std::unexpected(std::move(*refused));
    auto info = co_await app_core::start_device_authorization(*c->state, args.opt_text("tenantId"));
    if (!info) co_return std::unexpected(info.error().display());
    co_return views::write_device_code_info(*info);
}

asio::awaitable<Outcome> poll_activation(std::shared_ptr<const Context> c, Args) {
    auto status = co_await app_core::poll_activation(*c->state);
    if (!status) co_return std::unexpected(status.error());
    co_return views::write_activation_status(*status);
}

}  // namespace

void add_pairing_commands(std::vector<Command>& table) {
    table.push_back({"start_device_authorization", {{"tenantId", ArgType::OptText}}, {}, start_device_authorization});
    table.push_back({"poll_activation", {}, {}, poll_activation});
}

}  // namespace velmor_daveziz_lib::commands
