/*
 * Turns a comma-separated text of directives into a list of target and level pairs, and answers
 * for a given level and target whether a record passes. Parsing leaves the list sorted with the
 * longest target first, and the lookup depends on that order because it stops at the first
 * directive that covers the target. A directive without a target covers everything and so comes
 * last. If no usable directive remains, the filter lets Info and above through.
 */
#include "proxy_core/log/filter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "util/quoted.hpp"

namespace proxy_core::log {

namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A target: "::"-separated components, each a non-empty run of letters, digits and underscores.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto sep = target.find("::", start);
        // Without a further separator the count is npos and the component runs to the end. "a::"
        // therefore ends in an empty component and is rejected.
        const auto component = target.substr(start, sep == std::string_view::npos ? sep : sep - start);
        if (component.empty()) return false;
        for (const char c : component) {
            const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            if (!word) return false;
        }
        if (sep == std::string_view::npos) return true;
        start = sep + 2;
    }
}

bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (!target.starts_with(directive_target)) return false;
    // The match must end at a component boundary: "a::b" covers "a::b::c" but not "a::bc".
    return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

}  // namespace

void notice_to_stderr(std::string_view text) { std::fputs(fmt::format("{}\n", text).c_str(), stderr); }

Filter Filter::parse(std::optional<std::string_view> directives, const Notice& notice) {
    Filter filter;
    std::string_view rest = directives.value_or("");
    // An absent text skips the loop and an empty one adds nothing in its single pass, so both end
    // in the Info default.
    while (directives) {
        const auto comma = rest.find(',');
        const std::string_view piece = trim(rest.substr(0, comma));
        if (!piece.empty()) {
            const auto equals = piece.find('=');
            // A piece without "=" is a bare level with an empty target. "=debug" has an empty
            // target too, but is refused by valid_target.
            const std::string_view target = equals == std::string_view::npos ? "" : trim(piece.substr(0, equals));
            const auto level = parse_level(equals == std::string_view::npos ? piece : trim(piece.substr(equals + 1)));
            if (level && (equals == std::string_view::npos || valid_target(target))) {
                // The last directive for a target wins: "a=info,a=warn" keeps only the second.
                std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == target; });
                filter.directives_.push_back({std::string(target), *level});
            } else if (notice) {
                notice(fmt::format("{}: ungültige Angabe übergangen: {}", kFilterVariable, util::quoted(piece)));
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (filter.directives_.empty()) return at_least(Level::Info);
    // A longer target covers less, so it is the more specific one.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

Filter Filter::from_environment() {
    const char* value = std::getenv(kFilterVariable);
    return parse(value ? std::optional<std::string_view>(value) : std::nullopt);
}

Filter Filter::at_least(Level threshold) {
    Filter filter;
    filter.directives_.push_back({"", threshold});
    return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const Directive& d : directives_) {
        if (covers(d.target, target)) return level >= d.level;
    }
    // A target that no directive covers is off at every level: with "a=debug" alone, "b" logs
    // nothing.
    return false;
}

}  // namespace proxy_core::log
