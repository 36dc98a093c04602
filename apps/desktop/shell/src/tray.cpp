/*
 * Puts an icon with a two-item menu into the desktop's tray and forwards its clicks to the
 * caller's handlers. The constructor stores the handlers and builds the menu; GTK's "activate"
 * signals then reach static callbacks, which find the handlers through the Impl pointer passed as
 * signal data.
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "velmor_daveziz_lib/shell/shell.hpp"

namespace velmor_daveziz_lib::shell {

struct Tray::Impl {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    Handlers handlers;

    static void on_open(GtkMenuItem*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // An unset handler makes the click do nothing; calling an empty std::function would throw
        // through GTK's C code.
        if (self->handlers.open) self->handlers.open();
    }
    static void on_quit(GtkMenuItem*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->handlers.quit) self->handlers.quit();
    }
};

Tray::Tray(const std::string& id, const std::string& title, const TrayImage& image, Handlers handlers)
    : impl_(std::make_unique<Impl>()) {
    impl_->handlers = std::move(handlers);
    impl_->indicator = app_indicator_new(id.c_str(), image.icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(impl_->indicator, title.c_str());

    impl_->menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Status öffnen");
    GtkWidget* quit = gtk_menu_item_new_with_label("Beenden");
    g_signal_connect(open, "activate", G_CALLBACK(Impl::on_open), impl_.get());
    g_signal_connect(quit, "activate", G_CALLBACK(Impl::on_quit), impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), quit);
    gtk_widget_show_all(impl_->menu);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
    // A secondary click on the icon activates this same item, so it also ends in on_open.
    app_indicator_set_secondary_activate_target(impl_->indicator, open);
    // A new indicator starts passive, which hides it; it is shown last, when its menu is complete.
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
    if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
}

}  // namespace velmor_daveziz_lib::shell
