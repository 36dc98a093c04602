/*
 * Supplies the program's default addresses and identifiers as owned strings. The base URL and the
 * client id can be overridden by environment variables, while the other values come straight from
 * built-in constants. gather_env_overrides reads the same two variables on its own to list what is
 * set.
 */
#include "proxy_core/defaults/defaults.hpp"

#include <cstdlib>

#include "proxy_core/util/utf8.hpp"

namespace proxy_core::defaults {

namespace {

std::string from_environment(std::string_view variable, std::string_view built_in) {
    // std::getenv needs a terminated name; the names are compile-time constants.
    const std::string name(variable);
    // getenv's pointer can go stale when the environment changes; override_or copies the text at
    // once.
    return override_or(std::getenv(name.c_str()), built_in);
}

}  // namespace

// Null, empty or invalid UTF-8 input falls back to the built-in value.
std::string override_or(const char* value, std::string_view built_in) {
    if (value != nullptr) {
        std::string_view text(value);
        if (!text.empty() && util::is_valid_utf8(text)) return std::string(text);
    }
    return std::string(built_in);
}

// Finding the word anywhere in the text gives nullopt, so error_report_dsn then yields no DSN.
std::optional<std::string> unless_placeholder(std::string_view built_in) {
    if (built_in.find(kPlaceholderWord) != std::string_view::npos) return std::nullopt;
    return std::string(built_in);
}

std::string cloud_base_url() { return from_environment(kBaseUrlVariable, kBuiltInCloudBaseUrl); }

std::string oauth_client_id() { return from_environment(kClientIdVariable, kBuiltInOauthClientId); }

std::string update_endpoint() { return std::string(kBuiltInUpdateEndpoint); }

std::optional<std::string> error_report_dsn() { return unless_placeholder(kBuiltInErrorReportDsn); }

std::string error_report_environment() { return std::string(kErrorReportEnvironment); }

std::vector<std::pair<std::string, std::string>> gather_env_overrides(const EnvLookup& lookup) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string_view name : {kBaseUrlVariable, kClientIdVariable}) {
        const std::string key(name);
        const char* value = lookup(key.c_str());
        // An unset variable or invalid UTF-8 leaves no entry.
        if (value && util::is_valid_utf8(value)) out.emplace_back(key, value);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> gather_env_overrides() {
    return gather_env_overrides([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace proxy_core::defaults
