// The values that tie the program to its maker's services: the cloud's base address, the OAuth
// client identifier, the update server, and the error-report endpoint with its environment name.
//
// Nothing is cached: every call computes its value anew, so the two overridable values follow the
// process environment at the moment of the call.
//
//   * cloud_base_url() and oauth_client_id() take the environment variables VELMOR_BASE_URL and
//     VELMOR_CLIENT_ID when they are set, hold valid UTF-8 and are not empty. The value is taken
//     unchanged: no trimming, no change of case, a trailing slash stays (the cloud client strips
//     trailing slashes when it builds request addresses). Otherwise the built-in value is used.
//   * error_report_dsn() is none while the built-in endpoint still holds the placeholder word
//     "PLATZHALTER" (exact bytes, upper case): such a build has no error-report endpoint.
//   * gather_env_overrides() lists which of the two variables are set, for the diagnostics bundle.
//   * Nothing else reads the environment; error_report_environment() is "prod" in every build.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proxy_core::defaults {

inline constexpr std::string_view kBaseUrlVariable = "VELMOR_BASE_URL";
inline constexpr std::string_view kClientIdVariable = "VELMOR_CLIENT_ID";

// Built-in values: scheme and host only, no path and no trailing slash, for the two addresses.
inline constexpr std::string_view kBuiltInCloudBaseUrl = "https://cloud.velmor.de";
inline constexpr std::string_view kBuiltInOauthClientId = "373_bifzyfhrwomoq";
inline constexpr std::string_view kBuiltInUpdateEndpoint = "https://updates.velmor.de";
// No report project exists yet; the DSN form is https://<32 hex key>@<host>/<project number>.
inline constexpr std::string_view kBuiltInErrorReportDsn = "https://PLATZHALTER@errors.velmor.de/PLATZHALTER";
inline constexpr std::string_view kErrorReportEnvironment = "prod";
inline constexpr std::string_view kPlaceholderWord = "PLATZHALTER";

std::string cloud_base_url();
std::string oauth_client_id();
std::string update_endpoint();
std::optional<std::string> error_report_dsn();
std::string error_report_environment();

// The rules behind the operations above, as pure functions.
// The override value when `value` is set, valid UTF-8 and not empty; else `built_in`.
std::string override_or(const char* value, std::string_view built_in);
// None when `built_in` holds the placeholder word; else `built_in`.
std::optional<std::string> unless_placeholder(std::string_view built_in);

// The environment overrides listed in the diagnostics bundle, VELMOR_BASE_URL then VELMOR_CLIENT_ID:
// name and value of each that is set and valid UTF-8 (an empty value included).
using EnvLookup = std::function<const char*(const char*)>;
std::vector<std::pair<std::string, std::string>> gather_env_overrides(const EnvLookup& lookup);
std::vector<std::pair<std::string, std::string>> gather_env_overrides();

}  // namespace proxy_core::defaults
