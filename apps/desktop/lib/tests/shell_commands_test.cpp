/*
 * Runs the shell commands through a real command table and checks the JSON text or error each one
 * answers. The fixture puts a real XDG autostart entry and the data paths below a temporary
 * directory, fixes the start time and replaces the restart by a counter that always fails. Each
 * test builds its own fixture, so no entry, event or count carries over.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"
#include "velmor_daveziz_lib/lib/lib.hpp"

namespace velmor_daveziz_lib::lib {
namespace {

using test_support::TempDir;

// The order of the members matters: `autostart` builds its path from `dir`, and `table`, whose
// handlers point at the members above it, is destroyed first.
struct Fixture {
    TempDir dir;
    platform::XdgAutostart autostart{dir / "config/autostart/de.velmor.daveziz.desktop", "/usr/bin/velmor-daveziz",
                                     "Velmor Daveziz"};
    std::shared_ptr<proxy_core::event_log::EventLog> activities = std::make_shared<proxy_core::event_log::EventLog>();
    int restarts = 0;
    bridge::CommandTable table;

    // The restart handler captures `this` and the table keeps the address of `autostart`, so a
    // fixture must stay where it was built.
    Fixture() {
        SetupContext context{
            .data_dir = dir / "data/de.velmor.daveziz",
            .logs_dir = dir / "data/de.velmor.daveziz/logs",
            .version = "1.0.0",
            .services = ShellServices{.autostart = &autostart,
                                      .restart =
                                          [this] {
                                              ++restarts;
                                              return platform::PlatformError(platform::PlatformError::Restart,
                                                                             "No such file or directory");
                                          },
                                      .quit = {}},
        };
        add_shell_commands(table, context, activities,
                           std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    }

    // Dispatches and answers what the reply received (none when it never answered).
    std::optional<bridge::Outcome> call(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
        // The reply writes into this local by reference, so call() suits only commands that answer
        // before dispatch returns.
        std::optional<bridge::Outcome> answer;
        EXPECT_TRUE(table.dispatch(cmd, args, bridge::Reply([&](bridge::Outcome o) { answer = std::move(o); })));
        return answer;
    }
};

TEST(ShellCommands, AppInfoAndStartTime) {
    Fixture f;
    const auto info = f.call("get_app_info");
    // Two layers: the optional says that a reply came, the outcome inside says whether it is a
    // value or an error. Hence the double dereference below.
    ASSERT_TRUE(info && info->has_value());
    const auto j = nlohmann::json::parse(**info);
    EXPECT_EQ(j["version"], "1.0.0");
    EXPECT_EQ(j["os"], "Linux");
    EXPECT_EQ(j["data_dir"], (f.dir / "data/de.velmor.daveziz").string());
    EXPECT_EQ(j["short_description"], "Verbindet Laborgeräte mit Velmor.");
    EXPECT_EQ(j["commit"].get<std::string>().size(), 12u);
    // The record's keys, in its order.
    std::vector<std::string> keys;
    // Parsed a second time because nlohmann::json sorts its keys, while ordered_json keeps them as
    // written.
    const auto ordered = nlohmann::ordered_json::parse(**info);
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"version", "commit", "built_at", "os", "os_version", "arch", "data_dir",
                                        "help_url", "support_mailto", "copyright", "short_description", "website"}));
    EXPECT_EQ(f.call("get_started_at"), bridge::Outcome(std::string("1700000000")));
}

TEST(ShellCommands, AutostartRoundTripAndArgumentErrors) {
    Fixture f;
    // The temporary directory holds no entry file yet, which reads as switched off, not as an
    // error.
    EXPECT_EQ(f.call("get_autostart"), bridge::Outcome(std::string("false")));
    EXPECT_EQ(f.call("set_autostart", {{"enabled", true}}), bridge::Outcome(std::string("null")));
    EXPECT_EQ(f.call("get_autostart"), bridge::Outcome(std::string("true")));
    // Switching off removes the file, so the next read finds the same state as at the start.
    EXPECT_EQ(f.call("set_autostart", {{"enabled", false}}), bridge::Outcome(std::string("null")));
    EXPECT_EQ(f.call("get_autostart"), bridge::Outcome(std::string("false")));
    // One case lacks the key, the other has a string where a bool belongs; both must be answered
    // with an error, not left without a reply.
    for (const nlohmann::json& bad : {nlohmann::json::object(), nlohmann::json{{"enabled", "ja"}}}) {
        const auto answer = f.call("set_autostart", bad);
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->has_value()) << bad.dump();
    }
}

TEST(ShellCommands, RecentEventsAndRestartFailure) {
    Fixture f;
    f.activities->push(proxy_core::event_log::EventLevel::Warn, "sentry_not_configured", "nicht konfiguriert");
    f.activities->push(proxy_core::event_log::EventLevel::Info, "zweite", "Zweite");
    // With two events in the log and a limit of 1, the one pushed last must come back.
    const auto events = f.call("recent_events", {{"limit", 1}});
    ASSERT_TRUE(events && events->has_value());
    const auto j = nlohmann::json::parse(**events);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["code"], "zweite");
    EXPECT_FALSE(f.call("recent_events", {{"limit", -1}})->has_value());
    // The restart answers only when it failed, with the reason.
    EXPECT_EQ(f.call("restart_app"),
              bridge::Outcome(std::unexpected(std::string("Neustart fehlgeschlagen: No such file or directory"))));
    EXPECT_EQ(f.restarts, 1);
}

}  // namespace
}  // namespace velmor_daveziz_lib::lib
