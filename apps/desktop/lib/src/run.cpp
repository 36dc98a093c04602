#include <gtk/gtk.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "proxy_core/http/client.hpp"
#include "proxy_core/log/init.hpp"
#include "proxy_core/fsutil/private_tree.hpp"
#include "proxy_core/log/log.hpp"
#include "velmor_daveziz_lib/config/app_config.hpp"
#include "velmor_daveziz_lib/config/capabilities.hpp"
#include "velmor_daveziz_lib/lib/lib.hpp"
#include "velmor_daveziz_lib/sentry_report/log_layer.hpp"
#include "velmor_daveziz_lib/sentry_report/sentry_report.hpp"
#include "velmor_daveziz_lib/shell/shell.hpp"

namespace velmor_daveziz_lib::lib {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr std::string_view kWindowIcon = "/128x128.png";

// The application context: built once, on its own thread, then read-only.
struct AppContext {
    config::WindowConfig window;
    config::TrayEntry tray;
    config::ProductInfo product;
    config::UpdaterSection updater;
    std::optional<std::span<const std::uint8_t>> window_icon;
    std::optional<std::span<const std::uint8_t>> tray_image;
    const config::GrantTable* grants = nullptr;
    std::unique_ptr<config::AssetService> assets;
};

AppContext build_context(const config::EmbeddedAssets& assets) {
    AppContext c;
    c.window = config::main_window();
    c.tray = config::tray_entry();
    c.product = config::product_info();
    c.updater = config::updater_section();
    const config::EmbeddedAssets icons = config::embedded_icons();
    c.window_icon = config::raw_file(icons, kWindowIcon);
    if (!c.window_icon) VELMOR_LOG_WARN(kTarget, "Programmsymbol fehlt, das Fenster bleibt ohne Symbol");
    c.tray_image = c.window_icon;
    c.grants = &config::grant_table();
    c.assets = std::make_unique<config::AssetService>(assets, config::content_security_policy());
    return c;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_thread(const config::EmbeddedAssets& assets) {
    struct Job {
        const config::EmbeddedAssets* assets;
        std::optional<AppContext> context;
        std::string failure;
    } job{&assets, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            try {
                j->context = build_context(*j->assets);
            } catch (const std::exception& e) {
                j->failure = e.what();
            } catch (...) {
                j->failure = "unbekannter Fehler";
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (created != 0) panic("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "Der Programmkontext konnte nicht aufgebaut werden: %s\n", job.failure.c_str());
        std::_Exit(kPanicExitCode);
    }
    return std::move(*job.context);
}

// Everything the running program holds; lives until the process ends.
struct Program {
    GtkApplication* app = nullptr;
    RunOptions options;
    std::optional<AppContext> context;
    std::optional<std::string> report_warning;
    std::vector<std::string> argv;

    std::unique_ptr<platform::Opener> opener;
    std::unique_ptr<platform::Autostart> autostart;

    std::unique_ptr<shell::MainWindow> window;
    std::unique_ptr<shell::ShellPlugins> plugins;
    std::unique_ptr<Core> core;
    std::unique_ptr<bridge::Bridge> bridge;
    std::unique_ptr<shell::Tray> tray;
};

Program* g_program = nullptr;

[[noreturn]] void on_terminate() {
    // Error reporting has reported the panic before it hands over to this handler.
    std::string what = "std::terminate";
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    std::fprintf(stderr, "Velmor Daveziz wird wegen eines internen Fehlers beendet: %s\n", what.c_str());
    proxy_core::log::flush(std::chrono::milliseconds(500));
    std::fflush(nullptr);
    std::_Exit(kPanicExitCode);
}

void show_main_window() {
    if (g_program->window) g_program->window->show_and_focus();
}

void request_exit() { g_application_quit(G_APPLICATION(g_program->app)); }

// Gives up the single instance so that the new start can take it, then starts anew.
platform::PlatformError restart_program() {
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(g_program->app))) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
    }
    sentry_report::shutdown();
    proxy_core::log::flush();
    return platform::restart(g_program->argv);
}

void app_setup(Program& p) {
    const platform::Environment env = platform::process_environment();
    const auto data_dir = platform::data_directory(env, config::kIdentifier);
    if (!data_dir) panic("App-Daten-Verzeichnis konnte nicht ermittelt werden");
    // Patient data lives there: the folder and all in it the user's alone, also what an older build left.
    if (!proxy_core::fsutil::make_private_tree(*data_dir)) panic("App-Daten-Verzeichnis konnte nicht angelegt werden");
    const fs::path logs_dir = *data_dir / "logs";
    const std::optional<std::string> log_warning = init_logging(logs_dir);
    // Warnings and errors of the log travel as breadcrumbs, the program's spans as transactions.
    proxy_core::log::set_error_report_layer(sentry_report::process_error_report_layer());
    const proxy_core::log::Span span(proxy_core::log::Level::Info, kTarget, "app.start");

    SetupContext setup{
        .data_dir = *data_dir,
        .logs_dir = logs_dir,
        .version = p.context->product.version_text,
        .services =
            ShellServices{
                .autostart = p.autostart.get(),
                .opener = p.opener.get(),
                .restart = restart_program,
                .quit = request_exit,
            },
    };
    p.core = p.options.core(setup);
    auto& activities = p.core->activities();
    if (p.report_warning) {
        VELMOR_LOG_WARN(kTarget, *p.report_warning);
        activities.push(proxy_core::event_log::EventLevel::Warn, "sentry_not_configured", *p.report_warning);
    }
    p.core->attach_error_reporting();
    if (log_warning) {
        VELMOR_LOG_WARN(kTarget, *log_warning);
        activities.push(proxy_core::event_log::EventLevel::Warn, "log_file_unavailable", *log_warning);
    }
    p.core->set_engine_starting(true);
    p.core->spawn_startup_task();

    p.window->set_title(p.context->product.name);
    p.bridge = std::make_unique<bridge::Bridge>(p.core->dispatcher(), *p.plugins, *p.context->grants,
                                                config::page_origin(), shell::post_to_main);
    p.window->attach_bridge(p.bridge.get());

    // The tray icon (icon files written, the indicator registered on the session bus) is not on the
    // way to the page: it is made once the main loop has nothing more urgent, after the page's own
    // first events.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer) -> gboolean {
            Program& program = *g_program;
            const platform::Environment environment = platform::process_environment();
            const shell::TrayImage image = shell::prepare_tray_image(
                platform::runtime_directory(environment, config::kIdentifier) / "icons", program.context->tray_image);
            if (image.warning) VELMOR_LOG_WARN(kTarget, *image.warning);
            program.tray = std::make_unique<shell::Tray>(
                std::string(config::kIdentifier) + ".status", program.context->product.name, image,
                shell::Tray::Handlers{.open = show_main_window, .quit = request_exit});
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

void on_startup(GApplication*, gpointer) {
    Program& p = *g_program;
    // The window lives until the process ends; hiding it must not end the application.
    g_application_hold(G_APPLICATION(p.app));
    // The page starts loading (the web process is launched) as soon as the view exists, and loads
    // while the rest of the window and the set-up are made; a message of the page that comes before
    // the bridge is attached waits for it.
    p.window = std::make_unique<shell::MainWindow>(p.app, p.context->window, *p.context->assets, *p.opener,
                                                   p.context->window_icon, config::start_url());
    p.plugins = std::make_unique<shell::ShellPlugins>(*p.opener, [] { return g_program->window->gtk_window(); });
    app_setup(p);
}

// A second start hands over here: its arguments and working directory are not used.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer) {
    if (g_application_command_line_get_is_remote(command_line)) {
        VELMOR_LOG_INFO(kTarget, "Zweiter Programmstart: Fenster wird gezeigt");
        show_main_window();
    }
    return 0;
}

void on_shutdown(GApplication*, gpointer) {
    sentry_report::shutdown();
    proxy_core::log::flush();
}

}  // namespace

std::optional<std::string> init_logging(const fs::path& logs_dir) { return proxy_core::log::init_logging(logs_dir); }

void panic(std::string_view message) {
    VELMOR_LOG_ERROR(kTarget, message);
    // Thrown and caught so that the report and the last line carry the message.
    try {
        throw std::runtime_error(std::string(message));
    } catch (...) {
        std::terminate();
    }
}

RunOptions program_options() {
    return RunOptions{.assets = config::embedded_assets(),
                      .core = [](const SetupContext& context) { return real_core(context); }};
}

void run(int argc, char** argv, RunOptions options) {
    static Program program;
    g_program = &program;
    program.options = std::move(options);
    program.argv.assign(argv, argv + argc);
    // End-to-end tests drive the window through WebDriver; only this explicit flag allows it.
    if (std::find(program.argv.begin(), program.argv.end(), "--automation") != program.argv.end()) {
        shell::allow_automation();
    }

    std::set_terminate(on_terminate);
    proxy_core::http::init_process();
    program.report_warning = sentry_report::init_error_reporting(kRelease);

    const std::string id(config::kIdentifier);
    program.app = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_set_application_name(std::string(config::kProductName).c_str());

    // The facilities, in their order: single instance (the application's bus name, with the
    // command-line hand-over below), dialogs (the shell's, made with the window), opener, updater
    // (its own module reads the updater section), autostart.
    program.opener = platform::make_gio_opener();
    const auto entry = platform::autostart_entry(platform::process_environment(), config::kIdentifier);
    program.autostart = std::make_unique<platform::XdgAutostart>(entry.value_or(fs::path()), platform::program_file(),
                                                                 std::string(config::kProductName));

    g_signal_connect(program.app, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(program.app, "command-line", G_CALLBACK(on_command_line), nullptr);
    g_signal_connect(program.app, "shutdown", G_CALLBACK(on_shutdown), nullptr);

    program.context = build_context_on_thread(program.options.assets);

    const int status = g_application_run(G_APPLICATION(program.app), argc, argv);
    std::fflush(nullptr);
    // Nothing else is closed: the engine's tasks and the stores end with the process.
    std::_Exit(status);
}

}  // namespace velmor_daveziz_lib::lib
