// Start and set-up of the program.
//
// run(), in this order: the process-wide TLS library, error reporting with the release text (its
// warning is kept for the set-up), the application (a GtkApplication whose unique bus name is the
// single instance), the facilities in the order single instance, dialogs, opener, updater,
// autostart, the set-up and the command dispatcher, the application context built on a thread
// with an 8 MiB stack, then the event loop. A second start hands its arguments and working
// directory to the running one, which shows, restores and focuses its window; the second process
// exits 0 before any window of its own exists.
//
// Exit codes: 0 after the tray's "Beenden" and for a second start; 101 after a panic (an
// impossible state such as no data directory, or std::terminate): the panic is reported through
// error reporting first. On every exit error reporting is shut down (at most 1 s) and the log
// flushed.
//
// The set-up, once, inside the event loop: the data directory (XDG data directory of the
// identifier; panics "App-Daten-Verzeichnis konnte nicht ermittelt werden" and "... angelegt
// werden"), logging under "logs", the span "app.start", the application core (the seam below), the
// activities sentry_not_configured and log_file_unavailable, error reporting on the activity log,
// engine_starting set before the start-up task is spawned, the window's title and the bridge; the
// tray once the main loop is idle. The page starts loading when the window is made, just before
// the set-up, so that the web process starts meanwhile; its messages wait for the bridge.
//
// The application core is a seam: a CoreFactory builds it at set-up from the directories and
// version. The program uses real_core(): the application state, its command dispatcher, the
// runtime's worker threads and the start-up task. stub_core() serves only the commands that need
// nothing of the core.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/event_log/event_log.hpp"
#include "velmor_daveziz_lib/bridge/bridge.hpp"
#include "velmor_daveziz_lib/config/assets.hpp"
#include "velmor_daveziz_lib/platform/platform.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"
#include "velmor_daveziz_lib/updater/installer.hpp"
#include "velmor_daveziz_lib/updater/updater.hpp"

namespace velmor_daveziz_lib::lib {

inline constexpr std::string_view kRelease = "1.0.0";
inline constexpr int kPanicExitCode = 101;
inline constexpr std::string_view kTarget = "velmor_daveziz_lib";

// Sets up the process's logging in `logs_dir`; the warning when the files cannot be used.
std::optional<std::string> init_logging(const std::filesystem::path& logs_dir);

// Ends the program as a panic: the message is logged and reported, then the process exits 101.
[[noreturn]] void panic(std::string_view message);

// What the program's commands may use of the shell.
struct ShellServices {
    platform::Autostart* autostart = nullptr;
    platform::Opener* opener = nullptr;
    // Restarts the program (releases the single instance first); returns only on failure.
    std::function<platform::PlatformError()> restart;
    // Ends the event loop with exit code 0.
    std::function<void()> quit;
};

struct SetupContext {
    std::filesystem::path data_dir;
    std::filesystem::path logs_dir;
    std::string version;
    ShellServices services;
};

// The application core as the set-up sees it.
class Core {
public:
    virtual ~Core() = default;
    virtual proxy_core::event_log::EventLog& activities() = 0;
    // Makes every new activity of level error an error report (under the user's consent).
    virtual void attach_error_reporting() = 0;
    virtual void set_engine_starting(bool starting) = 0;
    // Starts the start-up task; nothing waits for it.
    virtual void spawn_startup_task() = 0;
    // The program's own commands.
    virtual bridge::Dispatcher& dispatcher() = 0;
};
using CoreFactory = std::function<std::unique_ptr<Core>(const SetupContext&)>;

// The commands that need nothing of the application core: get_app_info, get_started_at,
// recent_events, get_autostart, set_autostart and restart_app (which answers only when the restart
// failed).
void add_shell_commands(bridge::CommandTable& table, const SetupContext& context,
                        std::shared_ptr<proxy_core::event_log::EventLog> activities,
                        std::chrono::system_clock::time_point started_at);

// A core with an activity log of its own, no engine and the shell's commands.
std::unique_ptr<Core> stub_core(const SetupContext& context);

// Where updates come from and what installs them. The program itself always uses the defaults:
// the built-in endpoint and key, and the installer that replaces the program file with a package
// verified against that key. Only test builds of the program pass others (a test key, a local
// endpoint, an installer that writes elsewhere), never anything read from the environment.
struct UpdateOptions {
    updater::Settings settings;
    std::unique_ptr<updater::Installer> installer;  // none: the program-file installer with settings.update_key
};

// The program's core. `services` replaces the system's facilities (tests); the default is the
// system's credential store, the real engine and the built-in cloud address.
std::unique_ptr<Core> real_core(const SetupContext& context, state::Services services = {}, UpdateOptions updates = {});

struct RunOptions {
    config::EmbeddedAssets assets;
    CoreFactory core;
};
// The program's own options: the embedded front end and real_core.
RunOptions program_options();

// Runs the program; ends the process.
[[noreturn]] void run(int argc, char** argv, RunOptions options);

}  // namespace velmor_daveziz_lib::lib
