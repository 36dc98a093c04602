/*
 * Translates levels to their names and back, through one table whose order must match the numeric
 * values of Level. Reading ignores case, but the name has to be complete.
 */
#include "proxy_core/log/level.hpp"

#include <algorithm>
#include <array>

namespace proxy_core::log {

namespace {

constexpr std::array<std::string_view, 5> kLevelNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Folds ASCII letters only, so the result doesn't depend on the locale.
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::string_view level_name(Level level) { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<Level> parse_level(std::string_view text) {
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
        if (equal_ignoring_case(text, kLevelNames[i])) return static_cast<Level>(i);
    }
    // "warning" or a name with blanks around it ends here, so callers trim first.
    return std::nullopt;
}

}  // namespace proxy_core::log
