// The program with a test page and its test commands: smoke_report appends a line to the file
// named by VELMOR_SMOKE_REPORT, smoke_should_quit answers whether "<that file>.quit" exists, and
// smoke_quit ends the program as the tray's "Beenden" does. smoke_hold keeps its reply unanswered,
// smoke_answer_held answers that kept reply from another thread (the page that asked has gone by
// then) and then itself, and smoke_drop lets its reply go unanswered. The set-up waits (running the
// main loop) until the page has posted its first message, which therefore comes before the bridge
// is attached. When "<that file>.window" appears, the
// window is closed as by its close button, and the file is removed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "velmor_daveziz_lib/lib/lib.hpp"

namespace {

using namespace velmor_daveziz_lib;

class SmokeCore final : public lib::Core, public bridge::Dispatcher {
public:
    explicit SmokeCore(const lib::SetupContext& context) : inner_(lib::stub_core(context)) {
        const std::string report = std::getenv("VELMOR_SMOKE_REPORT") ? std::getenv("VELMOR_SMOKE_REPORT") : "";
        own_.add_direct("smoke_report", [report](const nlohmann::json& args) -> bridge::Outcome {
            std::ofstream out(report, std::ios::app);
            out << args.value("line", std::string()) << "\n";
            return std::string("null");
        });
        own_.add_direct("smoke_should_quit", [report](const nlohmann::json&) -> bridge::Outcome {
            return std::string(std::filesystem::exists(report + ".quit") ? "true" : "false");
        });
        own_.add_direct("smoke_quit", [quit = context.services.quit](const nlohmann::json&) -> bridge::Outcome {
            quit();
            return std::string("null");
        });
        own_.add("smoke_hold", [this](const nlohmann::json&, const bridge::Reply& reply) { held_ = reply; });
        own_.add("smoke_answer_held", [this](const nlohmann::json&, const bridge::Reply& reply) {
            if (held_) std::thread([held = *held_] { held.ok("\"spät\""); }).join();
            reply.ok(held_ ? "true" : "false");
            held_.reset();
        });
        own_.add("smoke_drop", [](const nlohmann::json&, const bridge::Reply&) {});
        close_request_ = report + ".window";
        wait_for_first_message();
        g_timeout_add(100, &SmokeCore::close_on_request, &close_request_);
    }

    proxy_core::event_log::EventLog& activities() override { return inner_->activities(); }
    void attach_error_reporting() override { inner_->attach_error_reporting(); }
    void set_engine_starting(bool starting) override { inner_->set_engine_starting(starting); }
    void spawn_startup_task() override { inner_->spawn_startup_task(); }
    bridge::Dispatcher& dispatcher() override { return *this; }

    bool dispatch(std::string_view command, const nlohmann::json& args, const bridge::Reply& reply) override {
        return own_.dispatch(command, args, reply) || inner_->dispatcher().dispatch(command, args, reply);
    }

private:
    // The page marks its title once it has posted its first message.
    static void wait_for_first_message() {
        const gint64 limit = g_get_monotonic_time() + 120 * G_TIME_SPAN_SECOND;
        while (g_get_monotonic_time() < limit) {
            GList* windows = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()));
            GtkWidget* view = windows != nullptr ? gtk_bin_get_child(GTK_BIN(windows->data)) : nullptr;
            const char* title = view != nullptr ? webkit_web_view_get_title(WEBKIT_WEB_VIEW(view)) : nullptr;
            if (title != nullptr && std::string_view(title) == "gesendet") return;
            g_main_context_iteration(nullptr, TRUE);
        }
    }

    static gboolean close_on_request(gpointer data) {
        const auto& file = *static_cast<const std::string*>(data);
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) return G_SOURCE_CONTINUE;
        GList* windows = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()));
        if (windows != nullptr) gtk_window_close(GTK_WINDOW(windows->data));
        std::filesystem::remove(file, ec);
        return G_SOURCE_CONTINUE;
    }

    std::string close_request_;
    std::optional<bridge::Reply> held_;
    std::unique_ptr<lib::Core> inner_;
    bridge::CommandTable own_;
};

}  // namespace

int main(int argc, char** argv) {
    lib::RunOptions options{
        .assets = config::embedded_assets(),
        .core = [](const lib::SetupContext& context) { return std::make_unique<SmokeCore>(context); },
    };
    lib::run(argc, argv, std::move(options));
}
