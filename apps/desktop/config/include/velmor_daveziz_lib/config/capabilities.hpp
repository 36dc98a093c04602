// Which framework operations ("plugin:<plug-in>|<operation>") the window may call, and with which
// scope. The program's own commands are not subject to this table; only plug-in operations are.
//
// Contract:
//   * The grant table is fixed data: 97 allowed operations, each with one grant for the window
//     "main" from a local page, no denied operations. Two grants carry a scope: opener's open_url
//     (scope 1: "https://*", "mailto:*") and reveal_item_in_dir (scope 2: every path).
//   * check() answers the grant or the refusal text "Command <name> not allowed by ACL". A page is
//     local when its origin is exactly our asset scheme and host; a remote page is granted nothing,
//     and neither is a window with any other label.
//   * url_allowed() applies a scope's URL patterns: deny list first, then allow list; a pattern
//     matches the whole URL, "*" stands for any run of characters ("/" included), letters match in
//     case. So "HTTPS://x" is refused.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor_daveziz_lib::config {

struct ScopeValue {
    std::string key;    // "url" or "path"
    std::string value;  // a pattern
    friend bool operator==(const ScopeValue&, const ScopeValue&) = default;
};

struct Scope {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
};

struct Grant {
    bool local_only = true;
    std::vector<std::string> windows;  // label patterns
    std::optional<std::size_t> scope;
};

struct GrantTable {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    std::map<std::size_t, Scope> scopes;
};

// The program's table.
const GrantTable& grant_table();

struct Caller {
    std::string_view window_label;
    bool local = false;  // the calling page is one of our own
};

// The granted operation's scope (none when it has none), or the refusal text.
struct Admitted {
    const Scope* scope = nullptr;
};
std::expected<Admitted, std::string> check(const GrantTable& table, std::string_view operation, const Caller& caller);

// "Command <name> not allowed by ACL".
std::string not_allowed_text(std::string_view operation);

// Whether a URL fits the scope's url patterns (see above).
bool url_allowed(const Scope& scope, std::string_view url);
// Whether `text` fits `pattern` as a whole, "*" matching any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace velmor_daveziz_lib::config
