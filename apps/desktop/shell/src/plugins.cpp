/*
 * Carries out the framework calls of the page: invoke() picks a branch by the operation's name,
 * and helpers check the JSON arguments, do the work and settle the Reply. The queries and the
 * opener calls answer before invoke() returns. The dialogs are only put on screen there; a copy of
 * the reply waits on the heap until the dialog's response signal, whose handler answers and then
 * releases both the copy and the dialog. Answers given to ok() are JSON text, so plain strings
 * pass through text_json() first, while fail() gets the bare message.
 */
#include <gtk/gtk.h>

#include "proxy_core/json/writer.hpp"
#include "proxy_core/log/log.hpp"
#include "velmor_daveziz_lib/shell/shell.hpp"

// The framework operations as the page calls them:
//   plugin:dialog|open     {options: {title?, directory?, multiple?, defaultPath?, filters?}} → path,
//                          list of paths (multiple) or null (cancelled)
//   plugin:dialog|save     {options: {title?, defaultPath?, filters?}} → path or null
//                          (filters: [{name, extensions: ["zip"]}])
//   plugin:dialog|message  {message, title?, kind?: "info" | "warning" | "error"} → null
//   plugin:opener|open_url {url} → null, in the grant's URL scope only
//   plugin:opener|reveal_item_in_dir {paths: [path, ...]} → null
//   plugin:app|name, version, identifier → text
//   plugin:window|title → the window's title; plugin:window|is_visible → true or false
//   plugin:path|basename {path, ext?} → the last component of the path, without `ext` when it ends
//                          with it; "Could not get the basename" for a path that has none ("/", "..")

namespace velmor_daveziz_lib::shell {

namespace {

constexpr std::string_view kTarget = "velmor_daveziz_lib::shell";

// ok() takes ready JSON, so a bare name or path has to be escaped here before it can be an answer.
std::string text_json(std::string_view text) {
    std::string out;
    proxy_core::json::append_escaped(out, text);
    return out;
}

// A value of the wrong type counts as missing, so {"title": 5} gives the fallback rather than an
// exception. An empty string that is present is returned as it is and does not give the fallback.
std::string string_or(const nlohmann::json& object, const char* key, std::string fallback = {}) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_or(const nlohmann::json& object, const char* key, bool fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
    // The contains() test has to come first: operator[] on a const JSON object needs the key to
    // exist.
    if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return;
    for (const auto& f : options["filters"]) {
        // A malformed entry is skipped and the remaining filters are still added; the same holds
        // for an extension that is not a string.
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, string_or(f, "name").c_str());
        if (f.contains("extensions") && f["extensions"].is_array()) {
            for (const auto& ext : f["extensions"]) {
                // Extensions come without a dot, so "zip" becomes the pattern "*.zip".
                if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// What one open file chooser needs until the user answers. show_chooser() allocates it and
// on_chooser_response() deletes it; `dialog` is the reference that show_chooser() got on creation,
// given back in the same handler. `reply` is a copy because the caller's reference may be gone by
// then.
struct DialogCall {
    GtkFileChooserNative* dialog = nullptr;
    bridge::Reply reply;
    bool multiple = false;
};

// A path must reach the page exactly; one that is not UTF-8 would arrive changed.
constexpr std::string_view kPathNotText = "Der gewählte Pfad enthält Zeichen, die nicht als Text darstellbar sind";

// Settles the reply exactly once, on one of four paths: failure for an unrepresentable path, null
// for a cancel, a list, or a single path. It then ends the life of the call and its dialog, so
// nothing may use either afterwards.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* call = static_cast<DialogCall*>(data);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    const auto all_text = [](GSList* files) {
        for (GSList* it = files; it != nullptr; it = it->next) {
            if (!g_utf8_validate(static_cast<const char*>(it->data), -1, nullptr)) return false;
        }
        return true;
    };
    // The first pass over the selection only checks the encoding, so one bad name among several
    // fails the whole call instead of giving a partial list. After a cancel the list is null,
    // which all_text() accepts, and the next branches answer null.
    GSList* chosen = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filenames(chooser) : nullptr;
    const bool text = all_text(chosen);
    g_slist_free_full(chosen, g_free);
    if (response == GTK_RESPONSE_ACCEPT && !text) {
        call->reply.fail(std::string(kPathNotText));
    } else if (response != GTK_RESPONSE_ACCEPT) {
        call->reply.ok("null");
    } else if (call->multiple) {
        proxy_core::json::Writer w;
        w.begin_array();
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* it = files; it != nullptr; it = it->next) {
            w.string(static_cast<const char*>(it->data));
        }
        g_slist_free_full(files, g_free);
        w.end_array();
        call->reply.ok(w.take());
    } else {
        char* name = gtk_file_chooser_get_filename(chooser);
        // GTK gives no name when the selection has no local path; the page then gets null, as
        // after a cancel.
        call->reply.ok(name != nullptr ? text_json(name) : "null");
        g_free(name);
    }
    // A native dialog is not owned by GTK as a toplevel widget is, so the creator's reference must
    // be dropped here or the dialog leaks.
    g_object_unref(call->dialog);
    delete call;
}

// Returns as soon as the dialog is shown; the answer comes later from on_chooser_response().
void show_chooser(GtkWindow* parent, GtkFileChooserAction action, const nlohmann::json& options,
                  const bridge::Reply& reply) {
    const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    const std::string title = string_or(options, "title", save ? "Speichern unter" : "Öffnen");
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Speichern" : "_Öffnen", "_Abbrechen");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // A save dialog names one target, so `multiple` is ignored there even if the page sends it.
    const bool multiple = !save && bool_or(options, "multiple", false);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const std::string default_path = string_or(options, "defaultPath");
    if (!default_path.empty()) {
        const std::filesystem::path p(default_path);
        // Saving splits the path: "/home/a/x.zip" opens the folder "/home/a" with "x.zip" filled
        // in as the name, while a bare "x.zip" sets only the name. Opening takes the whole path as
        // the folder to start in.
        if (save) {
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        }
    }
    add_filters(chooser, options);
    // From here on the response handler owns `call`; it is connected before the dialog is shown,
    // so no response can be missed.
    auto* call = new DialogCall{.dialog = dialog, .reply = reply, .multiple = multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message(GtkWindow* parent, const nlohmann::json& args, const bridge::Reply& reply) {
    const std::string kind = string_or(args, "kind", "info");
    // An unknown kind is shown as information rather than refused.
    const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                                : kind == "warning" ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
    // The text goes in as an argument of "%s", so a percent sign in the page's message is printed
    // and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                               string_or(args, "message").c_str());
    const std::string title = string_or(args, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The reply has to outlive this function, so the handler gets its own heap copy and deletes it
    // after answering. Closing the dialog by its window frame also emits a response, so that path
    // answers null and frees the copy too.
    auto* owned = new bridge::Reply(reply);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                         auto* r = static_cast<bridge::Reply*>(data);
                         r->ok("null");
                         delete r;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     owned);
    gtk_widget_show(dialog);
}

// No scope means no restriction. With one, a matching deny entry wins over any allow entry, and a
// path that matches neither is refused, so an empty allow list refuses every path. Entries whose
// key is not "path" are ignored.
bool path_allowed(const config::Scope* scope, const std::string& path) {
    if (scope == nullptr) return true;
    const auto fits = [&](const config::ScopeValue& v) {
        return v.key == "path" && config::wildcard_match(v.value, path);
    };
    if (std::ranges::any_of(scope->deny, fits)) return false;
    return std::ranges::any_of(scope->allow, fits);
}

}  // namespace

std::expected<std::string, std::string> path_basename(std::string_view path, std::optional<std::string_view> ext) {
    // Trailing slashes are cut while more than one character is left: "/a/b/" becomes "/a/b", and
    // the text after the last slash is "b". "/" keeps its slash, which leaves an empty name and so
    // the error.
    std::string_view rest = path;
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    const auto slash = rest.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == "..") return std::unexpected(std::string("Could not get the basename"));
    // The suffix is compared as given, with no dot added: "x.zip" gives "x" for ".zip" but "x."
    // for "zip".
    if (ext && !ext->empty() && name.size() >= ext->size() && name.ends_with(*ext)) name.remove_suffix(ext->size());
    return std::string(name);
}

std::string url_refused_text(std::string_view url) { return "Not allowed to open url " + std::string(url); }

namespace {

// plugin:opener|open_url: the URL opened, when the grant's URL scope allows it.
void open_url(platform::Opener& opener, const nlohmann::json& args, const config::Scope* scope,
              const bridge::Reply& reply) {
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
        reply.fail(std::string(bridge::kInvalidCall));
        return;
    }
    const std::string url = args["url"].get<std::string>();
    // The scope is checked before the opener is called, so a refused URL never reaches the
    // desktop.
    if (scope != nullptr && !config::url_allowed(*scope, url)) {
        reply.fail(url_refused_text(url));
        return;
    }
    if (auto opened = opener.open_url(url); !opened) {
        reply.fail(opened.error().display());
        return;
    }
    reply.ok("null");
}

// plugin:opener|reveal_item_in_dir: each path shown in its folder, in order; the first that is
// not allowed or cannot be shown ends the call with its failure.
void reveal_items(platform::Opener& opener, const nlohmann::json& args, const config::Scope* scope,
                  const bridge::Reply& reply) {
    // An empty list is an invalid call, not a success with nothing to do.
    if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array() || args["paths"].empty()) {
        reply.fail(std::string(bridge::kInvalidCall));
        return;
    }
    // Each path is checked just before it is shown, not all in advance. If the second of three is
    // refused, the first has already been shown, the third is not tried, and the page gets one
    // failure for the whole call.
    for (const auto& p : args["paths"]) {
        if (!p.is_string()) {
            reply.fail(std::string(bridge::kInvalidCall));
            return;
        }
        const std::string path = p.get<std::string>();
        if (!path_allowed(scope, path)) {
            reply.fail("Not allowed to reveal " + path);
            return;
        }
        if (auto shown = opener.reveal(path); !shown) {
            VELMOR_LOG_WARN(kTarget, "Datei konnte nicht gezeigt werden", {"error", shown.error().display()});
            reply.fail(shown.error().display());
            return;
        }
    }
    reply.ok("null");
}

// plugin:path|basename: the path's last component, without `ext` when it ends with it.
void reply_basename(const nlohmann::json& args, const bridge::Reply& reply) {
    // `ext` may be absent or null, both meaning no suffix to cut; any other type that is not a
    // string makes the call invalid.
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string() ||
        (args.contains("ext") && !args["ext"].is_string() && !args["ext"].is_null())) {
        reply.fail(std::string(bridge::kInvalidCall));
        return;
    }
    // Owns the suffix text, because path_basename() receives only a view of it.
    std::optional<std::string> ext;
    if (args.contains("ext") && args["ext"].is_string()) ext = args["ext"].get<std::string>();
    auto name = path_basename(args["path"].get<std::string>(), ext);
    if (!name) {
        reply.fail(std::move(name.error()));
        return;
    }
    reply.ok(text_json(*name));
}

}  // namespace

// The window is asked for through `parent` at each call that needs it, not stored, so it may be
// null at that moment. The opener is held by reference and must outlive this object.
ShellPlugins::ShellPlugins(platform::Opener& opener, std::function<GtkWindow*()> parent)
    : opener_(opener), parent_(std::move(parent)) {}

// True means the operation is known and its reply is settled now or will be by a dialog; false
// leaves the reply untouched for the caller. Only the two opener operations look at `scope`.
bool ShellPlugins::invoke(std::string_view operation, const nlohmann::json& args, const config::Scope* scope,
                          const bridge::Reply& reply) {
    // Without "options" the choosers run on their defaults. The message dialog has no such level
    // and reads its fields from `args` directly.
    const nlohmann::json options =
        args.is_object() && args.contains("options") ? args["options"] : nlohmann::json::object();
    if (operation == "plugin:dialog|open") {
        show_chooser(
            parent_(),
            bool_or(options, "directory", false) ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            options, reply);
        return true;
    }
    if (operation == "plugin:dialog|save") {
        show_chooser(parent_(), GTK_FILE_CHOOSER_ACTION_SAVE, options, reply);
        return true;
    }
    if (operation == "plugin:dialog|message") {
        show_message(parent_(), args, reply);
        return true;
    }
    if (operation == "plugin:opener|open_url") {
        open_url(opener_, args, scope, reply);
        return true;
    }
    if (operation == "plugin:opener|reveal_item_in_dir") {
        reveal_items(opener_, args, scope, reply);
        return true;
    }
    if (operation == "plugin:app|name") {
        reply.ok(text_json(config::kProductName));
        return true;
    }
    if (operation == "plugin:app|version") {
        reply.ok(text_json(config::kVersion));
        return true;
    }
    if (operation == "plugin:app|identifier") {
        reply.ok(text_json(config::kIdentifier));
        return true;
    }
    if (operation == "plugin:window|title") {
        GtkWindow* window = parent_();
        // Both a missing window and a window without a title answer with empty text, so the page
        // gets a string in each case.
        const char* title = window != nullptr ? gtk_window_get_title(window) : nullptr;
        reply.ok(text_json(title != nullptr ? title : ""));
        return true;
    }
    if (operation == "plugin:window|is_visible") {
        GtkWindow* window = parent_();
        // A missing window counts as not visible. After a close request has hidden the window,
        // this answers false although the window still exists.
        reply.ok(window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window)) ? "true" : "false");
        return true;
    }
    if (operation == "plugin:path|basename") {
        reply_basename(args, reply);
        return true;
    }
    return false;
}

}  // namespace velmor_daveziz_lib::shell
