// The light commands that answer at once on the thread that delivers the call.
#include <chrono>

#include "proxy_core/json/writer.hpp"
#include "proxy_core/platform/system_info.hpp"
#include "proxy_core/queue/queue.hpp"
#include "velmor_daveziz_lib/app_core/devices.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"
#include "velmor_daveziz_lib/config/app_config.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::commands {

namespace json = proxy_core::json;
// Takes only the data directory instead of the whole Context, because the other values come from
// the build's constants and the operating system.
Outcome app_info_answer(const std::filesystem::path& data_dir) {
    const config::BuildInfo build = config::build_info();
    views::AppInfo info{
        .version = std::string(config::kVersion),
        .commit = build.commit,
        .built_at = build.built_at,
        .os_version = proxy_core::platform::os_version_text(),
        .data_dir = data_dir.string(),
        .help_url = std::string(config::kHelpUrl),
        .support_mailto = std::string(config::kSupportMailto),
        .copyright = std::string(config::kCopyright),
        .short_description = std::string(config::kShortDescription),
        .website = std::string(config::kWebsite),
    };
    return views::write_app_info(info);
}

Outcome started_at_answer(std::chrono::system_clock::time_point started_at) {
    // The cast cuts towards zero: 1.9 seconds become 1, and half a second before the epoch becomes
    // 0 and so passes the check below.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(started_at.time_since_epoch()).count();
    // The check must come before the conversion to unsigned, which would turn -1 into
    // 18446744073709551615.
    if (seconds < 0) return std::unexpected(std::string("Startzeit liegt vor der Unix-Epoche"));
    return json::to_text(static_cast<std::uint64_t>(seconds));
}

Outcome recent_events_answer(const proxy_core::event_log::EventLog& events, std::uint64_t limit) {
    // The cast to size_t loses nothing for the values the table admits, as the limit is declared
    // as U32 there.
    return views::write_event_entries(events.recent(static_cast<std::size_t>(limit)));
}

Outcome autostart_answer(const platform::Autostart& autostart) {
    const auto enabled = autostart.is_enabled();
    // This tests whether the state could be read, not whether autostart is on. A state of "off"
    // passes and is answered as false by the next line.
    if (!enabled) return std::unexpected(enabled.error().display());
    return json::to_text(*enabled);
}

Outcome set_autostart_answer(platform::Autostart& autostart, bool enabled) {
    // A failure answers the platform's own text. Success has no value to report and is answered as
    // JSON null.
    if (auto set = autostart.set_enabled(enabled); !set) return std::unexpected(set.error().display());
    return std::string("null");
}

void add_sync_commands(std::vector<Command>& table) {
    // The commands of this table fill the third member, the handler that returns its answer
    // directly, and leave the coroutine member empty. Work that can take long does not belong
    // here, since it would hold up the thread that delivers the calls.
    table.push_back(
        {"get_app_info", {}, [](const Context& c, const Args&) { return app_info_answer(c.state->data_dir); }, {}});
    table.push_back({"get_update_status",
                     {},
                     [](const Context& c, const Args&) -> Outcome {
                         return views::write_update_status(c.state->update_status.get());
                     },
                     {}});
    // Only a queue that is truly empty of open jobs (or absent) lets an update replace the
    // program; a database that cannot be read is no proof of that.
    table.push_back({"update_safe_to_install",
                     {},
                     [](const Context& c, const Args&) -> Outcome {
                         // The count is taken from the queue's path anew on each call, so the
                         // answer holds only for the moment of asking.
                         const auto open = proxy_core::queue::Queue::open_job_count(c.state->queue_path);
                         // A count of 0 answers true, a count of 3 answers false, and an error
                         // answers false as well. The page gets a plain boolean and never an error
                         // text from this command.
                         return json::to_text(open.has_value() && *open == 0);
                     },
                     {}});
    table.push_back({"list_connectors",
                     {},
                     [](const Context&, const Args&) -> Outcome { return json::to_text(app_core::list_connectors()); },
                     {}});
    table.push_back({"get_started_at",
                     {},
                     [](const Context& c, const Args&) { return started_at_answer(c.state->started_at); },
                     {}});
    // This command and the next dereference the shell's autostart, so the Context must carry one
    // by the time either is called.
    table.push_back(
        {"get_autostart", {}, [](const Context& c, const Args&) { return autostart_answer(*c.shell.autostart); }, {}});
    table.push_back(
        {"set_autostart",
         {{"enabled", ArgType::Bool}},
         [](const Context& c, const Args& a) { return set_autostart_answer(*c.shell.autostart, a.boolean("enabled")); },
         {}});
    table.push_back({"recent_events",
                     {{"limit", ArgType::U32}},
                     [](const Context& c, const Args& a) {
                         return recent_events_answer(*c.state->event_log_handle, a.number("limit"));
                     },
                     {}});
}

}  // namespace velmor_daveziz_lib::commands
