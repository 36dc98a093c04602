/*
 * Checks the permission table as a whole and then the decisions made from it. The first test
 * counts the grants, the next puts single operations to check() from different callers, and the
 * last two cover the address scope and the wildcard matching beneath it. All of them work on the
 * one table that grant_table() builds.
 */
#include "velmor_daveziz_lib/config/capabilities.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmor_daveziz_lib::config {
namespace {

// The caller the grants are made for; other callers below differ from it in one property each.
const Caller kMain{.window_label = "main", .local = true};

TEST(Capabilities, TableHoldsTheGrantedOperationsOnly) {
    const GrantTable& table = grant_table();
    // The sum of the counts per plug-in below: 8 + 3 + 4 + 5 + 22 + 2 + 8 + 1 + 12 + 4 + 28 = 97.
    EXPECT_EQ(table.allowed.size(), 97u);
    EXPECT_TRUE(table.denied.empty());
    for (const auto& [key, grants] : table.allowed) {
        // A name listed twice under a plug-in would put a second grant under the same key and
        // leave the total at 97, so it shows up only here.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
        EXPECT_TRUE(grants[0].local_only) << key;
        const bool scoped = key == "plugin:opener|open_url" || key == "plugin:opener|reveal_item_in_dir";
        EXPECT_EQ(grants[0].scope.has_value(), scoped) << key;
    }
    // Prefixes include the "|", so that a plug-in whose name merely begins the same is not counted
    // along.
    const auto count = [&](std::string_view prefix) {
        return std::ranges::count_if(table.allowed, [&](const auto& kv) { return kv.first.starts_with(prefix); });
    };
    EXPECT_EQ(count("plugin:app|"), 8);
    EXPECT_EQ(count("plugin:dialog|"), 3);
    EXPECT_EQ(count("plugin:event|"), 4);
    EXPECT_EQ(count("plugin:image|"), 5);
    EXPECT_EQ(count("plugin:menu|"), 22);
    EXPECT_EQ(count("plugin:opener|"), 2);
    EXPECT_EQ(count("plugin:path|"), 8);
    EXPECT_EQ(count("plugin:resources|"), 1);
    EXPECT_EQ(count("plugin:tray|"), 12);
    EXPECT_EQ(count("plugin:webview|"), 4);
    EXPECT_EQ(count("plugin:window|"), 28);
}

TEST(Capabilities, CheckAdmitsAndRefusesByOperationWindowAndOrigin) {
    struct Case {
        std::string_view operation;
        Caller caller;
        bool admitted;
    };
    // Refusals come about in two ways: the updater, autostart and close operations have no entry
    // at all, while the calls from another window or a foreign page find an entry whose grant does
    // not match.
    const Case cases[] = {
        {"plugin:dialog|open", kMain, true},
        {"plugin:dialog|save", kMain, true},
        {"plugin:dialog|message", kMain, true},
        {"plugin:window|is_visible", kMain, true},
        {"plugin:window|title", kMain, true},
        {"plugin:opener|open_url", kMain, true},
        {"plugin:updater|check", kMain, false},
        {"plugin:autostart|enable", kMain, false},
        {"plugin:opener|open_path", kMain, false},
        {"plugin:window|close", kMain, false},
        {"plugin:window|hide", kMain, false},
        {"plugin:window|set_size", kMain, false},
        {"plugin:app|exit", kMain, false},
        // Another window, or a page that is not ours, is granted nothing.
        {"plugin:dialog|open", Caller{.window_label = "other", .local = true}, false},
        {"plugin:window|title", Caller{.window_label = "main", .local = false}, false},
        // Own commands are never in the table.
        {"get_link_status", kMain, false},
    };
    for (const Case& c : cases) {
        const auto result = check(grant_table(), c.operation, c.caller);
        EXPECT_EQ(result.has_value(), c.admitted) << c.operation;
        // error() may be read only when there is no value, hence the condition.
        if (!c.admitted) {
            EXPECT_EQ(result.error(), "Command " + std::string(c.operation) + " not allowed by ACL");
        }
    }
}

TEST(Capabilities, OpenUrlScopeAdmitsHttpsAndMailtoExactly) {
    const auto admitted = check(grant_table(), "plugin:opener|open_url", kMain);
    ASSERT_TRUE(admitted.has_value());
    ASSERT_NE(admitted->scope, nullptr);
    // The scope lives in the static table, so the reference does not depend on the result object.
    const Scope& scope = *admitted->scope;
    struct Case {
        std::string_view url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://velmor.de/hilfe", true},
        {"https://", true},
        {"mailto:support@velmor.de", true},
        {"http://velmor.de", false},
        {"tel:+43123", false},
        {"file:///etc/passwd", false},
        {"/home/user", false},
        {"HTTPS://velmor.de", false},
        {" https://velmor.de", false},
    };
    for (const Case& c : cases) EXPECT_EQ(url_allowed(scope, c.url), c.allowed) << c.url;

    const auto reveal = check(grant_table(), "plugin:opener|reveal_item_in_dir", kMain);
    ASSERT_TRUE(reveal.has_value());
    ASSERT_NE(reveal->scope, nullptr);
    ASSERT_EQ(reveal->scope->allow.size(), 1u);
    // Two stars mean the same as one to wildcard_match(): the second simply matches the empty run.
    EXPECT_EQ(reveal->scope->allow[0], (ScopeValue{"path", "**"}));
}

TEST(Capabilities, WildcardMatchesWholeText) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    };
    // "a*c" on "abcd" fails because the d is left over after the c. "a*b*c" on "aXcYb" uses up the
    // text at the b and still has a c to place.
    const Case cases[] = {
        {"main", "main", true},     {"main", "mainx", false},  {"main", "Main", false}, {"*", "", true},
        {"a*c", "abbbc", true},     {"a*c", "abcd", false},    {"*b*", "abc", true},    {"**", "/x/y", true},
        {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXcYb", false},
    };
    for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace velmor_daveziz_lib::config
