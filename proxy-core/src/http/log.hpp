// The log target of this module in the process-wide logging facility. Lines are written with the
// VELMOR_LOG_* macros and named fields; never pass a token, a bearer header, a URL with its query
// or a whole body (excerpts only).
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "proxy_core/log/log.hpp"

namespace proxy_core::http::log {

inline constexpr std::string_view kTarget = "proxy_core::http";

}  // namespace proxy_core::http::log
