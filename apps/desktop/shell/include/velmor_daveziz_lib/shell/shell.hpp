// The GTK shell: the main window with its web view, the asset scheme, the tray icon with its menu,
// the native dialogs and the hand-over of work to the GTK thread.
//
// Contract:
//   * Everything here runs on the GTK thread, except post_to_main(), which any thread may call: the
//     task then runs on the GTK thread's main loop, in posting order.
//   * The asset scheme serves only our own host from the AssetService, with the page's policy as a
//     response header; it is registered as secure and CORS-enabled.
//   * The web view's script message handler "ipc" (with reply) hands every message to the Bridge
//     with the address of the page that is shown, the window's label and an Answer over the
//     message's reply object, which settles the Promise of the page's postMessage(). Messages that
//     come before the bridge is attached wait for it.
//   * Navigation of the page stays on our scheme: a link to an http, https, mailto or tel address,
//     and any new-window request for one, goes to the opener instead; every other navigation off the
//     scheme is refused.
//   * A close request hides the window; show_and_focus() brings it back (and restores a minimised
//     one).
//   * Automation (for end-to-end tests only, never by default): after allow_automation(), the web
//     context accepts a WebDriver session (WebKitWebDriver) and answers its request for a browsing
//     context with the main window's view, which is then marked as controlled by automation. The
//     program calls it only when started with the flag "--automation".
//   * The tray icon has the menu "Status öffnen" / "Beenden". Indicator hosts open the menu on any
//     click, so "Status öffnen" is also the icon's secondary (middle-click) action.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "velmor_daveziz_lib/bridge/bridge.hpp"
#include "velmor_daveziz_lib/config/app_config.hpp"
#include "velmor_daveziz_lib/config/assets.hpp"
#include "velmor_daveziz_lib/platform/platform.hpp"
#include "velmor_daveziz_lib/shell/tray_image.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace velmor_daveziz_lib::shell {

void post_to_main(std::function<void()> task);
// Lets a WebDriver session drive the main window; call before the window is made.
void allow_automation();

class MainWindow {
public:
    // `icon_png` is the window's icon (none: the window has no icon of its own). The view starts
    // loading `start_url` as soon as it exists, before the rest of the window is made.
    MainWindow(GtkApplication* app, const config::WindowConfig& window, const config::AssetService& assets,
               platform::Opener& opener, std::optional<std::span<const std::uint8_t>> icon_png,
               const std::string& start_url);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Messages of the page go to `bridge` from now on; those that came before go there first.
    void attach_bridge(bridge::Bridge* bridge);
    void set_title(const std::string& title);
    void show_and_focus();
    void hide();
    // The address of the page shown now.
    std::string page_address() const;
    const std::string& label() const { return label_; }
    GtkWindow* gtk_window() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::string label_;
};

class Tray {
public:
    struct Handlers {
        std::function<void()> open;
        std::function<void()> quit;
    };
    Tray(const std::string& id, const std::string& title, const TrayImage& image, Handlers handlers);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The framework operations the shell implements: the dialogs, the opener, and the application
// queries. The dialogs are modal to the window and answer when the user has chosen.
class ShellPlugins final : public bridge::PluginHost {
public:
    ShellPlugins(platform::Opener& opener, std::function<GtkWindow*()> parent);
    bool invoke(std::string_view operation, const nlohmann::json& args, const config::Scope* scope,
                const bridge::Reply& reply) override;

private:
    platform::Opener& opener_;
    std::function<GtkWindow*()> parent_;
};

// "Not allowed to open url <url>".
std::string url_refused_text(std::string_view url);

// The answer of plugin:path|basename: the path's last component ("/a/b/" gives "b"), without `ext`
// when the name ends with it; "Could not get the basename" when there is none ("", "/", "a/..").
std::expected<std::string, std::string> path_basename(std::string_view path, std::optional<std::string_view> ext);

}  // namespace velmor_daveziz_lib::shell
