// Which events and spans pass, from the directives of the environment variable VELMOR_LOG.
//
// The value is split at commas; empty pieces are skipped; a piece is a bare level ("debug") or a
// target, "=" and a level ("proxy_core::engine=debug"); blanks around a piece or its parts are
// ignored and levels are read in any case. A directive for a target covers the target and its
// sub-modules ("proxy_core" covers "proxy_core::engine", not "proxy_core_tools"); the most
// specific directive that covers a target decides, a bare level covers every target, and of two
// directives for the same target the later one counts. A target no directive covers passes
// nothing. A piece that is no valid directive is skipped with a notice; when the variable is unset
// or gives no valid directive, every target passes at INFO and above.
//
// The filter is fixed once built; asking it is cheap and formats nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/log/level.hpp"

namespace proxy_core::log {

inline constexpr const char* kFilterVariable = "VELMOR_LOG";

// Where notices of the logging facility itself go (invalid directives, pruning failures); the
// default writes one line to standard error.
using Notice = std::function<void(std::string_view text)>;
void notice_to_stderr(std::string_view text);

class Filter {
public:
    // `directives` is the variable's value, none when it is unset.
    static Filter parse(std::optional<std::string_view> directives, const Notice& notice = notice_to_stderr);
    // From VELMOR_LOG, notices to standard error.
    static Filter from_environment();
    // Every target from `threshold` up (for tests and tools).
    static Filter at_least(Level threshold);

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        Level level;
    };
    // The most specific first, so that the first directive covering a target decides.
    std::vector<Directive> directives_;
};

}  // namespace proxy_core::log
