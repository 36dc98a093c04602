// The HTTP layer's log lines, target "proxy_core::http". Every line of this module goes through here,
// so that moving to the process-wide logging facility touches one place; until then they are
// dropped. Never pass a header value, a URL with its query or a body.
#pragma once

#include <string_view>

namespace proxy_core::http::log {

inline constexpr std::string_view kTarget = "proxy_core::http";

template <typename... Fields>
void debug(std::string_view /*message*/, const Fields&... /*fields*/) {}
template <typename... Fields>
void warn(std::string_view /*message*/, const Fields&... /*fields*/) {}

}  // namespace proxy_core::http::log
