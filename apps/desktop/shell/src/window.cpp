#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy_core/log/log.hpp"
#include "velmor_daveziz_lib/shell/shell.hpp"
#include "velmor_daveziz_lib/shell/window_size.hpp"

namespace velmor_daveziz_lib::shell {

namespace {

constexpr std::string_view kTarget = "velmor_daveziz_lib::shell";

bool external_scheme(std::string_view uri) {
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
        if (uri.starts_with(scheme)) return true;
    }
    return false;
}

// The work area of the monitor the window opens on: the primary one, else the first one.
std::optional<WorkArea> work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return WorkArea{.width = area.width, .height = area.height};
}

bool own_page(std::string_view uri) { return bridge::origin_of(uri) == config::page_origin(); }

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto* assets = static_cast<const config::AssetService*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !own_page(uri)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "fremder Host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = assets->serve(path != nullptr ? path : "");
    if (!served) {
        VELMOR_LOG_ERROR(kTarget, "Die eingebettete Seite lässt sich nicht entpacken");
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Seite nicht verfügbar");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* owned = new std::vector<std::uint8_t>(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    }
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void register_scheme_once(const config::AssetService& assets) {
    static bool registered = false;
    if (registered) return;
    registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    const std::string scheme(config::kAssetScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset,
                                           const_cast<config::AssetService*>(&assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // One page from embedded assets, never browsed away from: no back-forward page cache and no
    // memory cache of resources, which a browser keeps for pages it may show again.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

// Answers one message through the web view's reply object, which settles the Promise that the page's
// postMessage() returned. The reply (and the script context its values belong to) is held until
// then; the web view copes with a reply whose page or view has gone in the meantime. The bridge
// sends and destroys an Answer only on the GTK thread; destroyed unsent, the reply is released and
// the web view settles the Promise without a value.
class ViewAnswer final : public bridge::Answer {
public:
    ViewAnswer(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ViewAnswer(const ViewAnswer&) = delete;
    ViewAnswer& operator=(const ViewAnswer&) = delete;
    ~ViewAnswer() override {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }

    void send(const bridge::Outcome& outcome) override {
        if (!outcome) {
            webkit_script_message_reply_return_error_message(reply_, outcome.error().c_str());
            return;
        }
        // The result travels as its JSON text: the page compares it with the last answer to the same
        // call and reads it only when it differs (a poll's answer nearly always is the same).
        // JSON text holds no NUL character (the writer escapes it), so it passes as a C string.
        JSCValue* value = jsc_value_new_string(context_, outcome->c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Set once, before the window is made, when the program was started for automated tests.
bool g_automation = false;

GdkPixbuf* pixbuf_from_png(std::span<const std::uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace

struct MainWindow::Impl {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    platform::Opener* opener = nullptr;
    bridge::Bridge* bridge = nullptr;
    std::string label;
    // Messages of a page that was quicker than the set-up: handed to the bridge, in order, once it
    // is attached.
    struct Early {
        std::string text;
        std::string page;
        std::unique_ptr<bridge::Answer> answer;
    };
    std::vector<Early> early;

    void open_outside(const char* uri) {
        if (auto opened = opener->open_url(uri); !opened) {
            VELMOR_LOG_WARN(kTarget, "Externer Link konnte nicht geöffnet werden", {"error", opened.error().display()});
        }
    }

    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
        // The program lives on in the tray; only its quit item ends it.
        gtk_widget_hide(widget);
        return TRUE;
    }

    // Returning TRUE keeps the reply ours: the web view then waits for it (or for its release).
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!jsc_value_is_string(value)) {
            VELMOR_LOG_WARN(kTarget, "Nachricht an die Brücke ist kein Text");
            return FALSE;
        }
        char* text = jsc_value_to_string(value);
        const char* page = webkit_web_view_get_uri(self->view);
        Early message{text, page != nullptr ? page : "",
                      std::make_unique<ViewAnswer>(reply, jsc_value_get_context(value))};
        g_free(text);
        if (self->bridge == nullptr) {
            self->early.push_back(std::move(message));
        } else {
            self->bridge->on_message(message.text, message.page, self->label, std::move(message.answer));
        }
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view target = uri != nullptr ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (own_page(target) || target == "about:blank")) {
            return FALSE;
        }
        // Off our scheme, or a new window: links to the outside go to the desktop's programs, the
        // rest is refused. The view never shows a page that is not ours.
        const bool clicked =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (external_scheme(target) && (clicked || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
            self->open_outside(uri);
        } else {
            VELMOR_LOG_DEBUG(kTarget, "Navigation abgelehnt");
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;  // no second view; new-window requests were decided above
    }

    // A WebDriver session asks for a browsing context: it gets the one window there is.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        gtk_widget_show(self->window);
        return self->view;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        VELMOR_LOG_INFO(kTarget, "Automatisierte Sitzung gestartet");
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, g_get_application_name());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
    }

    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
        VELMOR_LOG_WARN(kTarget, "Der Web-Prozess wurde beendet, die Seite wird neu geladen");
        webkit_web_view_reload(view);
    }
};

MainWindow::MainWindow(GtkApplication* app, const config::WindowConfig& window, const config::AssetService& assets,
                       platform::Opener& opener, std::optional<std::span<const std::uint8_t>> icon_png,
                       const std::string& start_url)
    : impl_(std::make_unique<Impl>()), label_(window.label) {
    register_scheme_once(assets);
    impl_->opener = &opener;
    impl_->label = window.label;

    impl_->window = gtk_application_window_new(app);
    GtkWindow* win = GTK_WINDOW(impl_->window);
    gtk_window_set_title(win, window.title.c_str());
    const WindowSize size = first_window_size({.width = window.width,
                                               .height = window.height,
                                               .min_width = window.min_width,
                                               .min_height = window.min_height},
                                              work_area());
    gtk_window_set_default_size(win, size.width, size.height);
    GdkGeometry geometry{};
    geometry.min_width = size.min_width;
    geometry.min_height = size.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(win, window.resizable);
    gtk_window_set_decorated(win, window.decorations);
    gtk_window_set_skip_taskbar_hint(win, window.skip_taskbar);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(Impl::on_message), impl_.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
    WebKitWebContext* context = webkit_web_context_get_default();
    if (g_automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(Impl::on_automation_started), impl_.get());
    }
    impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               content, "is-controlled-by-automation", g_automation, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(impl_->view);
    webkit_settings_set_enable_developer_extras(settings, window.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page is text, tables and forms, without animation, video or 3D: painting it on the CPU is
    // cheap, while compositing it through OpenGL keeps a GL context (and, without a GPU, a software
    // rasteriser and its compiler) in both processes and redraws the whole view for each small
    // change of a label.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), impl_.get());
    g_signal_connect(impl_->view, "create", G_CALLBACK(Impl::on_create), impl_.get());
    g_signal_connect(impl_->view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated), nullptr);
    // The web process starts with the load: everything below can be done while it starts.
    webkit_web_view_load_uri(impl_->view, start_url.c_str());

    if (icon_png) {
        if (GdkPixbuf* icon = pixbuf_from_png(*icon_png)) {
            gtk_window_set_icon(win, icon);
            g_object_unref(icon);
        } else {
            VELMOR_LOG_WARN(kTarget, "Fenstersymbol konnte nicht geladen werden");
        }
    }
    gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
    g_signal_connect(impl_->window, "delete-event", G_CALLBACK(Impl::on_delete), nullptr);
    gtk_widget_show_all(impl_->window);
    if (!window.visible) gtk_widget_hide(impl_->window);
}

MainWindow::~MainWindow() {
    if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
}

void MainWindow::attach_bridge(bridge::Bridge* bridge) {
    impl_->bridge = bridge;
    for (auto& message : std::exchange(impl_->early, {})) {
        bridge->on_message(message.text, message.page, impl_->label, std::move(message.answer));
    }
}

void MainWindow::set_title(const std::string& title) { gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str()); }

void MainWindow::show_and_focus() {
    GtkWindow* win = GTK_WINDOW(impl_->window);
    gtk_widget_show(impl_->window);
    gtk_window_deiconify(win);
    gtk_window_present(win);
}

void MainWindow::hide() { gtk_widget_hide(impl_->window); }

std::string MainWindow::page_address() const {
    const char* uri = webkit_web_view_get_uri(impl_->view);
    return uri != nullptr ? uri : "";
}

GtkWindow* MainWindow::gtk_window() const { return GTK_WINDOW(impl_->window); }

void allow_automation() { g_automation = true; }

void post_to_main(std::function<void()> task) {
    auto* owned = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace velmor_daveziz_lib::shell
