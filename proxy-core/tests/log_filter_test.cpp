/*
 * Checks how a directive string becomes a filter that passes or refuses an event by its level and
 * target. Each table row pairs one string with a set of probes and the number of pieces that
 * parsing must report as unusable. The loop parses the string once, puts each probe to the
 * resulting filter and then compares the notices its callback collected. A separate test fixes the
 * exact wording of one notice.
 */
#include "proxy_core/log/filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vlog = proxy_core::log;
using vlog::Level;

TEST(LogFilter, DirectivesDecideByTheMostSpecificTarget) {
    struct Probe {
        Level level;
        const char* target;
        bool passes;
    };
    struct Case {
        // Without a value the filter behaves as for an empty string: Info and above pass, Debug
        // does not.
        std::optional<std::string> directives;
        std::vector<Probe> probes;
        // Counts skipped pieces, not the faults within them: "a=b=c" adds one. A skipped piece
        // does not spoil its neighbours, so in "loud, proxy_core=debug" the second directive still
        // applies.
        std::size_t notices;
    };
    // In the "warn,proxy_core=info,..." row, Debug from proxy_core::connectors fails: the gdt
    // directive covers only its own target and those below it, so proxy_core=info decides, while
    // libcurl falls back to the bare warn. With no bare level, an unmatched target is refused even
    // at Error. A directive's target matches whole "::" segments, which is why velmor_daveziz_lib
    // does not cover velmor_daveziz_lib_tools.
    const std::vector<Case> cases = {
        {std::nullopt,
         {{Level::Info, "proxy_core::engine", true},
          {Level::Warn, "hyper", true},
          {Level::Error, "velmor_daveziz_lib", true},
          {Level::Debug, "proxy_core::engine", false},
          {Level::Trace, "velmor_daveziz_lib", false}},
         0},
        {"debug",
         {{Level::Debug, "proxy_core::engine", true},
          {Level::Debug, "some_library", true},
          {Level::Trace, "proxy_core::engine", false}},
         0},
        {"velmor_daveziz_lib=debug",
         {{Level::Debug, "velmor_daveziz_lib", true},
          {Level::Debug, "velmor_daveziz_lib::app_core", true},
          {Level::Error, "proxy_core::engine", false},
          {Level::Error, "velmor_daveziz_lib_tools", false}},
         0},
        {"loud, proxy_core=debug",
         {{Level::Debug, "proxy_core::watcher", true},
          {Level::Trace, "proxy_core::watcher", false},
          {Level::Error, "velmor_daveziz_lib", false}},
         1},
        {"warn,proxy_core=info,proxy_core::connectors::gdt=trace",
         {{Level::Trace, "proxy_core::connectors::gdt", true},
          {Level::Debug, "proxy_core::connectors", false},
          {Level::Info, "proxy_core::engine", true},
          {Level::Info, "libcurl", false},
          {Level::Warn, "libcurl", true}},
         0},
        // Levels in any case, blanks and empty pieces ignored; targets are compared exactly.
        {" proxy_core = ERROR ,,velmor_daveziz_lib=Debug ",
         {{Level::Warn, "proxy_core", false},
          {Level::Error, "proxy_core::engine", true},
          {Level::Debug, "velmor_daveziz_lib", true},
          {Level::Error, "Proxy_core", false}},
         0},
        // Of two directives for one target the later counts.
        {"proxy_core=trace,proxy_core=warn", {{Level::Info, "proxy_core::engine", false}}, 0},
        // Nothing valid: the default applies, each invalid piece noted once.
        {"=debug,proxy_core=,a=b=c,proxy core=info,x::=info,verbose",
         {{Level::Info, "proxy_core::engine", true}, {Level::Debug, "proxy_core::engine", false}},
         6},
        {"", {{Level::Info, "proxy_core", true}, {Level::Debug, "proxy_core", false}}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> notices;
        const auto filter =
            vlog::Filter::parse(c.directives, [&](std::string_view text) { notices.emplace_back(text); });
        for (const Probe& p : c.probes) {
            EXPECT_EQ(filter.enabled(p.level, p.target), p.passes)
                << c.directives.value_or("(unset)") << ": " << vlog::level_name(p.level) << " " << p.target;
        }
        EXPECT_EQ(notices.size(), c.notices) << c.directives.value_or("(unset)");
    }
}

TEST(LogFilter, NoticeNamesTheSkippedPiece) {
    std::vector<std::string> notices;
    // The hex escape ends at the l, which is no hex digit, so the value is the byte 0x1b followed
    // by "loud".
    vlog::Filter::parse("info,proxy_core=\x1bloud", [&](std::string_view text) { notices.emplace_back(text); });
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "VELMOR_LOG: ungültige Angabe übergangen: \"proxy_core=\\u{1b}loud\"");
}
