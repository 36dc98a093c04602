// The settings commands: five getters and five setters.
#include <fmt/format.h>

#include "proxy_core/json/writer.hpp"
#include "velmor_daveziz_lib/app_core/settings.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"

namespace velmor_daveziz_lib::commands {

namespace json = proxy_core::json;
using proxy_core::event_log::EventLevel;

namespace {

// Turns a core result into an answer: the error text passes through unchanged and a value becomes
// JSON text.
template <class T>
Outcome value_answer(const std::expected<T, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return json::to_text(*result);
}

// The core function is a template argument, so the handler needs no capture. It asks for the core
// on each call and therefore reads the setting as it is at that moment.
template <auto Getter>
Command getter(std::string name) {
    return {std::move(name), {}, {}, [](std::shared_ptr<const Context> c, Args) -> asio::awaitable<Outcome> {
                co_return value_answer(Getter(c->state->core()));
            }};
}

// A setter of the core that takes one argument of the given key.
template <class Read, class Set>
Command setter(std::string name, std::string_view key, ArgType type, Read read, Set set) {
    // The handler keeps the key as a view and reads it on each later call, so the characters must
    // outlive the table. The callers below pass string literals, which do.
    return {std::move(name),
            {{key, type}},
            {},
            [key, read, set](std::shared_ptr<const Context> c, Args a) -> asio::awaitable<Outcome> {
                co_return null_answer(set(c->state->core(), read(a, key)));
            }};
}

asio::awaitable<Outcome> set_poll_interval_seconds(std::shared_ptr<const Context> c, Args a) {
    const std::uint64_t seconds = a.number("seconds");
    const state::AppCore core = c->state->core();
    // Both bounds are allowed: 15 and 120 pass, 14 and 121 are refused before anything is stored.
    if (seconds < 15 || seconds > 120) {
        co_return std::unexpected(
            fmt::format("Abrufintervall muss zwischen 15 und 120 Sekunden liegen (angegeben: {})", seconds));
    }
    // Storing comes first. If it fails, the running engine keeps its old interval and no event
    // claims a change.
    if (auto stored = app_core::store_poll_interval(*core.config_handle, seconds); !stored) {
        co_return std::unexpected(stored.error().display());
    }
    {
        state::EngineSlot& slot = *c->state->engine_slot;
        // The lock keeps the engine in its slot while it is used, and the block releases it before
        // the event is pushed. Without an engine there is nothing to tell, and the value is just
        // stored.
        std::lock_guard lock(slot.mutex);
        if (slot.engine) slot.engine->set_poll_interval(seconds);
    }
    core.event_log_handle->push(EventLevel::Info, "poll_interval_seconds_changed",
                                fmt::format("Abrufintervall auf {} Sekunden gesetzt", seconds));
    co_return std::string("null");
}

// These three give the member functions of Args the plain shape that setter() expects for its read
// argument.
std::uint64_t read_number(const Args& a, std::string_view key) { return a.number(key); }
std::string read_text(const Args& a, std::string_view key) { return a.text(key); }
bool read_bool(const Args& a, std::string_view key) { return a.boolean(key); }

}  // namespace

void add_settings_commands(std::vector<Command>& table) {
    table.push_back(getter<app_core::poll_interval_seconds>("get_poll_interval_seconds"));
    // This one does not go through setter(), which hands over only the core: the new interval must
    // also reach the engine in the slot.
    table.push_back({"set_poll_interval_seconds", {{"seconds", ArgType::U64}}, {}, set_poll_interval_seconds});
    table.push_back(getter<app_core::retention_hours>("get_retention_hours"));
    table.push_back(setter("set_retention_hours", "hours", ArgType::U64, read_number, app_core::set_retention_hours));
    table.push_back(getter<app_core::result_retention_days>("get_result_retention_days"));
    table.push_back(
        setter("set_result_retention_days", "days", ArgType::U64, read_number, app_core::set_result_retention_days));
    table.push_back(getter<app_core::update_channel>("get_update_channel"));
    table.push_back(setter("set_update_channel", "channel", ArgType::Text, read_text, app_core::set_update_channel));
    table.push_back(getter<app_core::auto_update>("get_auto_update"));
    table.push_back(setter("set_auto_update", "enabled", ArgType::Bool, read_bool, app_core::set_auto_update));
}

}  // namespace velmor_daveziz_lib::commands
