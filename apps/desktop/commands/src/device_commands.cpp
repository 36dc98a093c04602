// The device commands and the lab-request target.
#include <fmt/format.h>

#include "proxy_core/json/writer.hpp"
#include "proxy_core/records/config.hpp"
#include "velmor_daveziz_lib/app_core/devices.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"

namespace velmor_daveziz_lib::commands {

namespace json = proxy_core::json;
namespace records = proxy_core::records;

namespace {

// Runs without awaiting: the list is read and written to JSON in one go on the executor's thread.
asio::awaitable<Outcome> list_devices(std::shared_ptr<const Context> c, Args) {
    auto devices = app_core::list_devices(c->state->core());
    if (!devices) co_return std::unexpected(devices.error());
    co_return records::write_device_list(*devices);
}

asio::awaitable<Outcome> save_device(std::shared_ptr<const Context> c, Args a) {
    // The table has only made sure that a device key exists. This step turns its value into a
    // typed configuration or an error, and on an error the call ends before the core or the engine
    // slot is touched.
    auto device = records::device_config_from_value(a.record("device"));
    if (!device) {
        // The record is read here, so its refusal takes the bridge's form.
        co_return std::unexpected(
            fmt::format("invalid args `device` for command `save_device`: {}", device.error().text()));
    }
    const state::AppCore core = c->state->core();
    // The configuration is moved out of its holder, so device is spent after this call.
    // null_answer turns the empty success into JSON null.
    co_return null_answer(co_await app_core::save_device(core, *c->state->engine_slot, std::move(*device)));
}

asio::awaitable<Outcome> delete_device(std::shared_ptr<const Context> c, Args a) {
    const state::AppCore core = c->state->core();
    // The engine slot goes along with the core here as in save_device and set_lab_request_target;
    // test_device and list_devices work from the core alone.
    co_return null_answer(co_await app_core::delete_device(core, *c->state->engine_slot, a.text("id")));
}

asio::awaitable<Outcome> test_device(std::shared_ptr<const Context> c, Args a) {
    const state::AppCore core = c->state->core();
    // The expected has two levels of meaning: an error is a failure text for the caller, while a
    // value is the test's own result and is answered as JSON.
    auto tested = co_await app_core::test_device(core, a.text("id"));
    if (!tested) co_return std::unexpected(tested.error());
    co_return json::to_text(*tested);
}

asio::awaitable<Outcome> set_lab_request_target(std::shared_ptr<const Context> c, Args a) {
    const state::AppCore core = c->state->core();
    // An absent deviceId and an explicit null both arrive as an empty optional, so the called
    // function cannot tell them apart. An empty string stays a string and is passed on as one.
    co_return null_answer(co_await app_core::set_lab_request_target(core, *c->state->engine_slot, a.text("tenantId"),
                                                                    a.opt_text("deviceId")));
}

}  // namespace

void add_device_commands(std::vector<Command>& table) {
    table.push_back({"list_devices", {}, {}, list_devices});
    table.push_back({"save_device", {{"device", ArgType::Record}}, {}, save_device});
    table.push_back({"delete_device", {{"id", ArgType::Text}}, {}, delete_device});
    table.push_back({"test_device", {{"id", ArgType::Text}}, {}, test_device});
    // deviceId must be declared OptText: as Text, the table would refuse a call that leaves it out
    // or sends null.
    table.push_back({"set_lab_request_target",
                     {{"tenantId", ArgType::Text}, {"deviceId", ArgType::OptText}},
                     {},
                     set_lab_request_target});
}

}  // namespace velmor_daveziz_lib::commands
