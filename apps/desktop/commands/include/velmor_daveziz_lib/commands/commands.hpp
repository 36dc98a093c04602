// The program's named commands and the dispatcher that runs them.
//
// Contract:
// - Every command has a name, a mode and its front-end arguments (key and type, in reading order).
//   The dispatcher matches names exactly (byte for byte, case-sensitive); an unknown name is not
//   touched and the bridge answers "Command {name} not found".
// - Arguments are checked by the table before a body runs: text is a JSON string; optional text a
//   string, null or absent; boolean true or false; u32 and u64 whole numbers in their range (no
//   fraction, no sign); a record any JSON value, read by the command itself. A missing key or a
//   wrong type rejects the call with the bridge's invalid-arguments text naming key and command.
//   Unknown keys are ignored.
// - Synchronous commands answer before dispatch() returns; asynchronous ones run as a task of their
//   own on the runtime's executor and answer when they end. The dispatcher serialises nothing.
// - A body answers JSON text or one message text. An exception inside a body is answered as its
//   text, never lost.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velmor_daveziz_lib/bridge/bridge.hpp"
#include "velmor_daveziz_lib/platform/platform.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"
#include "velmor_daveziz_lib/updater/installer.hpp"

namespace velmor_daveziz_lib::commands {

using bridge::Outcome;

// What the commands use of the desktop shell.
struct Shell {
    platform::Autostart* autostart = nullptr;
    platform::Opener* opener = nullptr;
    updater::Installer* installer = nullptr;
    // Restarts the program; returns only on failure.
    std::function<platform::PlatformError()> restart;
};

struct Context {
    std::shared_ptr<state::AppState> state;
    Shell shell;
    asio::any_io_executor executor;
};

enum class ArgType { Text, OptText, Bool, U32, U64, Record };

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// The arguments of one call, already checked against the command's specs.
class Args {
public:
    explicit Args(nlohmann::json args) : args_(std::move(args)) {}
    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::uint64_t number(std::string_view key) const;
    const nlohmann::json& record(std::string_view key) const;

private:
    nlohmann::json args_;
};

// The bridge's texts for arguments that cannot be read.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_type_text(std::string_view command, std::string_view key, std::string_view expected,
                              const nlohmann::json& got);
// The first argument that does not fit its spec, as the bridge's text.
std::optional<std::string> check_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                      const nlohmann::json& args);

// What a command answers when this system offers nothing to do it with (no installer).
inline constexpr std::string_view kNotYetAvailable = "Diese Funktion ist noch nicht verfügbar";

// The answer of a command that gives nothing back: JSON null, or the failure's text.
inline Outcome null_answer(const std::expected<void, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return std::string("null");
}

using SyncBody = std::function<Outcome(const Context&, const Args&)>;
using AsyncBody = std::function<asio::awaitable<Outcome>(std::shared_ptr<const Context>, Args)>;

struct Command {
    std::string name;
    std::vector<ArgSpec> args;
    SyncBody sync;    // set for a synchronous command
    AsyncBody async;  // set for an asynchronous command
};

// One family each, in its own file.
void add_sync_commands(std::vector<Command>& table);
void add_link_commands(std::vector<Command>& table);
void add_pairing_commands(std::vector<Command>& table);
void add_settings_commands(std::vector<Command>& table);
void add_device_commands(std::vector<Command>& table);
void add_update_commands(std::vector<Command>& table);
void add_result_commands(std::vector<Command>& table);
void add_assignment_commands(std::vector<Command>& table);
void add_job_commands(std::vector<Command>& table);
void add_account_removal_commands(std::vector<Command>& table);
void add_diagnostics_commands(std::vector<Command>& table);

// All commands of the program.
std::vector<Command> command_table();

// Answers shared with the shell's own command table.
Outcome app_info_answer(const std::filesystem::path& data_dir);
Outcome started_at_answer(std::chrono::system_clock::time_point started_at);
Outcome recent_events_answer(const proxy_core::event_log::EventLog& events, std::uint64_t limit);
Outcome autostart_answer(const platform::Autostart& autostart);
Outcome set_autostart_answer(platform::Autostart& autostart, bool enabled);

class Dispatcher final : public bridge::Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<const Context> context, std::vector<Command> table = command_table());
    bool dispatch(std::string_view command, const nlohmann::json& args, const bridge::Reply& reply) override;
    std::vector<std::string> names() const;

private:
    std::shared_ptr<const Context> context_;
    std::vector<Command> table_;
};

}  // namespace velmor_daveziz_lib::commands
