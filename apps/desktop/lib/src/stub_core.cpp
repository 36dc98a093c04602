/*
 * Answers the shell's basic commands with no engine behind them: app info, start time, recent
 * events, autostart and restart. Constructing the core fills its command table through
 * add_shell_commands, which can fill a table from elsewhere just as well, and dispatcher() then
 * hands that table out. The event log is shared, so what is pushed through activities() is what
 * recent_events reads. Handlers that take an argument read it first and answer an error text
 * before they touch a service.
 */
#include <atomic>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/json/writer.hpp"
#include "proxy_core/log/log.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"
#include "velmor_daveziz_lib/lib/lib.hpp"

namespace velmor_daveziz_lib::lib {

namespace {

namespace json = proxy_core::json;
using bridge::Outcome;

// Reads the arguments of a command whose arguments are one field.
template <class T>
std::expected<T, std::string> argument(const nlohmann::json& args, std::string_view key) {
    // Returned only after both reads below succeed, so a caller can't mistake this default for a
    // value that was sent.
    T value{};
    auto reader = json::Reader::from_value(args);
    if (!reader) return std::unexpected(reader.error().text());
    if (auto read = reader->object("Argumente", {json::req(key, value)}); !read) {
        return std::unexpected(read.error().text());
    }
    return value;
}

class StubCore final : public Core {
public:
    explicit StubCore(const SetupContext& context) : activities_(std::make_shared<proxy_core::event_log::EventLog>()) {
        // The clock is read once here, so get_started_at keeps answering the moment of
        // construction.
        add_shell_commands(table_, context, activities_, std::chrono::system_clock::now());
    }

    proxy_core::event_log::EventLog& activities() override { return *activities_; }
    // Error reports read the accounts from the configuration store, which only the real core has.
    void attach_error_reporting() override {}
    void set_engine_starting(bool starting) override { engine_starting_ = starting; }
    void spawn_startup_task() override {
        // No engine to start yet: the start-up task has decided at once.
        engine_starting_ = false;
    }
    bridge::Dispatcher& dispatcher() override { return table_; }

private:
    std::shared_ptr<proxy_core::event_log::EventLog> activities_;
    std::atomic<bool> engine_starting_{false};
    bridge::CommandTable table_;
};

}  // namespace

// The handlers capture what they need by value, so `context` may end after this call. The
// autostart object is held only by pointer and must outlive the table; the event log is kept alive
// by its shared pointer.
void add_shell_commands(bridge::CommandTable& table, const SetupContext& context,
                        std::shared_ptr<proxy_core::event_log::EventLog> activities,
                        std::chrono::system_clock::time_point started_at) {
    // The same answers as the program's own commands give.
    table.add_direct("get_app_info", [data_dir = context.data_dir](const nlohmann::json&) {
        return commands::app_info_answer(data_dir);
    });
    table.add_direct("get_started_at",
                     [started_at](const nlohmann::json&) { return commands::started_at_answer(started_at); });
    table.add_direct("recent_events", [activities](const nlohmann::json& args) -> Outcome {
        // Unsigned, so a limit of -1 is refused as an argument error and doesn't turn into a huge
        // count.
        const auto limit = argument<std::uint64_t>(args, "limit");
        if (!limit) return std::unexpected(limit.error());
        return commands::recent_events_answer(*activities, *limit);
    });
    table.add_direct("get_autostart", [autostart = context.services.autostart](const nlohmann::json&) {
        return commands::autostart_answer(*autostart);
    });
    table.add_direct("set_autostart", [autostart = context.services.autostart](const nlohmann::json& args) -> Outcome {
        const auto enabled = argument<bool>(args, "enabled");
        // Asks whether the argument was read, not what it says: {"enabled": false} gives an
        // expected that holds false, passes here and switches autostart off.
        if (!enabled) return std::unexpected(enabled.error());
        return commands::set_autostart_answer(*autostart, *enabled);
    });
    // Takes the reply object itself, since there is something to answer only if restart() comes
    // back.
    table.add("restart_app", [restart = context.services.restart](const nlohmann::json&, const bridge::Reply& reply) {
        // On success the process is replaced and the call never answers.
        const platform::PlatformError failed = restart();
        VELMOR_LOG_ERROR(kTarget, "Neustart fehlgeschlagen", {"error", failed.display()});
        reply.fail(failed.display());
    });
}

std::unique_ptr<Core> stub_core(const SetupContext& context) { return std::make_unique<StubCore>(context); }

}  // namespace velmor_daveziz_lib::lib
