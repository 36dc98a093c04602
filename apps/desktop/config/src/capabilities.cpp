/*
 * Decides which framework operations a window may call and which addresses fit a scope. The names
 * listed per plug-in are turned once into a table of grants under keys such as plugin:dialog|open.
 * check() looks up the key, lets a matching denial win over any grant, and returns the scope of
 * the grant that matched. It sees no arguments, so a concrete address has to be put to
 * url_allowed() with that scope. An operation without an entry is refused.
 */
#include "velmor_daveziz_lib/config/capabilities.hpp"

#include <algorithm>
#include <initializer_list>

namespace velmor_daveziz_lib::config {

namespace {

// The operations the window may call, by plug-in: the default sets of the framework's core
// plug-ins, the three dialogs and the two opener operations.
struct PluginOperations {
    std::string_view plugin;
    // An initializer_list does not own its elements. Here kAllowed initialises the entries in
    // place, which gives the arrays its own static lifetime; a struct filled inside a function and
    // returned would leave the list dangling.
    std::initializer_list<std::string_view> operations;
};

// Adding a name here is all it takes to grant it to the main window. The totals in the
// capabilities test have to follow.
const PluginOperations kAllowed[] = {
    {"app",
     {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

GrantTable build_table() {
    GrantTable table;
    for (const auto& [plugin, operations] : kAllowed) {
        for (std::string_view op : operations) {
            std::string key = "plugin:" + std::string(plugin) + "|" + std::string(op);
            Grant grant{.local_only = true, .windows = {"main"}, .scope = std::nullopt};
            // These numbers tie a grant to the entries of table.scopes filled below. Both places
            // must agree, since check() leaves the scope null when a number has no entry.
            if (key == "plugin:opener|open_url") grant.scope = 1;
            if (key == "plugin:opener|reveal_item_in_dir") grant.scope = 2;
            // Moves the key away, so the comparisons with it have to come before this line.
            table.allowed[std::move(key)].push_back(std::move(grant));
        }
    }
    table.scopes[1] = Scope{.allow = {{"url", "https://*"}, {"url", "mailto:*"}}, .deny = {}};
    table.scopes[2] = Scope{.allow = {{"path", "**"}}, .deny = {}};
    return table;
}

bool grant_matches(const Grant& grant, const Caller& caller) {
    if (grant.local_only && !caller.local) return false;
    return std::ranges::any_of(
        grant.windows, [&](const std::string& pattern) { return wildcard_match(pattern, caller.window_label); });
}

}  // namespace

const GrantTable& grant_table() {
    // Built on the first call and kept until the program ends, so scope pointers that check()
    // takes from this table stay valid.
    static const GrantTable table = build_table();
    return table;
}

std::string not_allowed_text(std::string_view operation) {
    return "Command " + std::string(operation) + " not allowed by ACL";
}

// The returned scope points into the table, which therefore has to outlive the result.
std::expected<Admitted, std::string> check(const GrantTable& table, std::string_view operation, const Caller& caller) {
    if (const auto denied = table.denied.find(operation); denied != table.denied.end()) {
        // A denial counts only if it matches this caller; otherwise the search goes on among the
        // grants.
        for (const Grant& grant : denied->second) {
            if (grant_matches(grant, caller)) return std::unexpected(not_allowed_text(operation));
        }
    }
    const auto allowed = table.allowed.find(operation);
    if (allowed == table.allowed.end()) return std::unexpected(not_allowed_text(operation));
    // The first matching grant settles the matter; scopes of later grants are not merged in.
    for (const Grant& grant : allowed->second) {
        if (!grant_matches(grant, caller)) continue;
        Admitted admitted;
        if (grant.scope) {
            const auto scope = table.scopes.find(*grant.scope);
            if (scope != table.scopes.end()) admitted.scope = &scope->second;
        }
        return admitted;
    }
    return std::unexpected(not_allowed_text(operation));
}

// The pattern must cover the whole text, case included. A "*" stands for any run of characters,
// slashes and the empty run among them.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    // Greedy matching with one back-tracking point: the last "*" seen.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // Tested before plain equality, so that a "*" in the text cannot use up the wildcard as an
        // ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the last star swallow one more character and tries again behind it. With "a*c"
            // on "acbc", the first c matches at 1, b finds no pattern left, and the retries from 2
            // and 3 reach the final c.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here; only stars may remain, as they match nothing. "main" on "mai"
    // still has its n left and fails.
    return p == pattern.size();
}

// Denials are asked first, and an empty allow list admits nothing. Entries under other keys are
// passed over, so a scope made of paths refuses every address.
bool url_allowed(const Scope& scope, std::string_view url) {
    const auto fits = [&](const ScopeValue& v) { return v.key == "url" && wildcard_match(v.value, url); };
    if (std::ranges::any_of(scope.deny, fits)) return false;
    return std::ranges::any_of(scope.allow, fits);
}

}  // namespace velmor_daveziz_lib::config
