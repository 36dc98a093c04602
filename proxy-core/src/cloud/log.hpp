// The log lines of this module, target "proxy_core::cloud". Every line goes through here, so that
// moving to the process-wide logging facility touches one place; until then they are dropped.
// Arguments are the message's placeholders and then its fields. Never pass a token, a bearer
// header, a URL with its query or a whole body (excerpts only).
#pragma once

#include <string_view>

namespace proxy_core::cloud::log {

inline constexpr std::string_view kTarget = "proxy_core::cloud";

template <typename... Args>
void debug(std::string_view /*message*/, const Args&... /*args*/) {}
template <typename... Args>
void info(std::string_view /*message*/, const Args&... /*args*/) {}
template <typename... Args>
void warn(std::string_view /*message*/, const Args&... /*args*/) {}

}  // namespace proxy_core::cloud::log
