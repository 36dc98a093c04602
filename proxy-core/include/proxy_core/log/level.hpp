// How severe a log event is, from the least to the most severe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace proxy_core::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);
// The level of a filter directive: one of the names above in any case; none for anything else.
std::optional<Level> parse_level(std::string_view text);

}  // namespace proxy_core::log
