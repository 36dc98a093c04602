/*
 * Runs the settings commands through the shared fixture and checks each on three sides: the
 * answer, the value that a getter or the config file then holds, and the activities recorded. A
 * setter tests its argument first, then reads the config file, stores the change and records one
 * activity. A refusal or an unreadable file therefore ends the command with neither a change nor a
 * record. The last test also follows a new poll interval to a running engine.
 */
#include "command_fixture.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

using Settings = CommandFixture;

TEST_F(Settings, DefaultsWithoutConfigFileCreateNothing) {
    EXPECT_EQ(ok("get_poll_interval_seconds"), 30);
    EXPECT_EQ(ok("get_retention_hours"), 24);
    EXPECT_EQ(ok("get_result_retention_days"), 30);
    EXPECT_EQ(ok("get_update_channel"), "stable");
    EXPECT_EQ(ok("get_auto_update"), true);
    // The defaults come without a file, and reading them must not write one.
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(Settings, SettersStoreWithinTheirRangesAndRefuseOutside) {
    struct Case {
        std::string setter;
        std::string key;
        nlohmann::json value;
        std::string getter;
        // Without a text the value must be accepted; otherwise this is the exact error.
        std::optional<std::string> refusal;
    };
    // The cases run on one config in this order, so a refused value is compared with what the last
    // accepted one left. Both sides of a limit are tried, such as 168 and 169 hours or 14 and 15
    // seconds. Channel names are taken literally: "Beta" and " stable" are refused, neither
    // lowered nor trimmed.
    const std::vector<Case> cases = {
        {"set_retention_hours", "hours", 0, "get_retention_hours",
         "Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: 0)"},
        {"set_retention_hours", "hours", 1, "get_retention_hours", std::nullopt},
        {"set_retention_hours", "hours", 168, "get_retention_hours", std::nullopt},
        {"set_retention_hours", "hours", 169, "get_retention_hours",
         "Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: 169)"},
        {"set_result_retention_days", "days", 3650, "get_result_retention_days", std::nullopt},
        {"set_result_retention_days", "days", 3651, "get_result_retention_days",
         "Aufbewahrungsdauer der Ergebnisse muss zwischen 1 und 3650 Tagen liegen (angegeben: 3651)"},
        {"set_poll_interval_seconds", "seconds", 14, "get_poll_interval_seconds",
         "Abrufintervall muss zwischen 15 und 120 Sekunden liegen (angegeben: 14)"},
        {"set_poll_interval_seconds", "seconds", 15, "get_poll_interval_seconds", std::nullopt},
        {"set_poll_interval_seconds", "seconds", 120, "get_poll_interval_seconds", std::nullopt},
        {"set_poll_interval_seconds", "seconds", 121, "get_poll_interval_seconds",
         "Abrufintervall muss zwischen 15 und 120 Sekunden liegen (angegeben: 121)"},
        {"set_update_channel", "channel", "Beta", "get_update_channel",
         "Unbekannter Update-Kanal: Beta (erlaubt sind stable und beta)"},
        {"set_update_channel", "channel", " stable", "get_update_channel",
         "Unbekannter Update-Kanal:  stable (erlaubt sind stable und beta)"},
        {"set_update_channel", "channel", "", "get_update_channel",
         "Unbekannter Update-Kanal:  (erlaubt sind stable und beta)"},
        {"set_update_channel", "channel", "beta", "get_update_channel", std::nullopt},
        {"set_auto_update", "enabled", false, "get_auto_update", std::nullopt},
    };
    for (const auto& c : cases) {
        const nlohmann::json before = ok(c.getter);
        // Counted before each call, because the activities of earlier cases stay in the log.
        const std::size_t activities = codes().size();
        const Outcome outcome = call(c.setter, {{c.key, c.value}});
        if (c.refusal) {
            ASSERT_FALSE(outcome) << c.setter << " " << c.value;
            EXPECT_EQ(outcome.error(), *c.refusal);
            EXPECT_EQ(ok(c.getter), before);
            EXPECT_EQ(codes().size(), activities);
        } else {
            ASSERT_TRUE(outcome) << c.setter << " " << c.value << ": " << outcome.error();
            // The raw answer text: a setter that succeeds returns JSON null.
            EXPECT_EQ(*outcome, "null");
            EXPECT_EQ(ok(c.getter), c.value);
            EXPECT_EQ(codes().size(), activities + 1);
        }
    }
    // The events come oldest first and 500 is more than these cases record. The first is the 1
    // hour of the second case, since the refused 0 before it left no event.
    const auto events = state->event_log_handle->recent(500);
    EXPECT_EQ(events.back().code, "auto_update_changed");
    EXPECT_EQ(events.back().message, "Automatische Updates deaktiviert");
    EXPECT_EQ(events.front().message, "Aufbewahrungsdauer auf 1 Stunden gesetzt");
}

TEST_F(Settings, RefusedSetterOnFreshInstallCreatesNoFile) {
    EXPECT_FALSE(call("set_retention_hours", {{"hours", 0}}));
    EXPECT_FALSE(call("set_poll_interval_seconds", {{"seconds", 500}}));
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(Settings, AChangeKeepsEverythingElseAndRepeatsAreRecordedAgain) {
    bind("t1", "c1");
    ASSERT_TRUE(call("set_update_channel", {{"channel", "beta"}}));
    // Taken after the channel was changed, so that a value other than the default is among those
    // that must survive.
    const auto before = config();
    ASSERT_TRUE(call("set_retention_hours", {{"hours", 48}}));
    ASSERT_TRUE(call("set_retention_hours", {{"hours", 48}}));
    auto after = config();
    EXPECT_EQ(after.settings.karenz_stunden, 48u);
    // The one changed field is put back, so that comparing the whole settings shows whether
    // anything else moved.
    after.settings.karenz_stunden = before.settings.karenz_stunden;
    EXPECT_EQ(after.settings, before.settings);
    EXPECT_EQ(after.tenants, before.tenants);
    const auto recorded = codes();
    // The second call stores the same 48 hours again and is still recorded.
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "retention_hours_changed"), 2);
}

// A damaged file is not taken for an absent one: the getters give its error in place of the
// defaults, and the setters stop at reading it, so they cannot write over it.
TEST_F(Settings, DamagedConfigFileIsAnsweredWithItsErrorAndLeftAlone) {
    test_support::write_file(config_path(), "VLP1short");
    const std::string text = "Ungültiges Dateiformat: Datei zu kurz";
    for (const std::string getter : {"get_poll_interval_seconds", "get_retention_hours", "get_result_retention_days",
                                     "get_update_channel", "get_auto_update"}) {
        EXPECT_EQ(fails(getter), text) << getter;
    }
    EXPECT_EQ(fails("set_retention_hours", {{"hours", 5}}), text);
    EXPECT_EQ(fails("set_poll_interval_seconds", {{"seconds", 45}}), text);
    EXPECT_EQ(fails("set_auto_update", {{"enabled", true}}), text);
    // An argument that fails its own test is refused before the file is looked at.
    EXPECT_EQ(fails("set_retention_hours", {{"hours", 0}}),
              "Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: 0)");
    EXPECT_EQ(test_support::read_file(config_path()), "VLP1short");
    EXPECT_TRUE(codes().empty());
}

TEST_F(Settings, PollIntervalReachesARunningEngine) {
    ASSERT_TRUE(call("set_poll_interval_seconds", {{"seconds", 45}}));
    // With no engine running the interval of 45 is only stored.
    EXPECT_TRUE(engines().poll_intervals.empty());
    bind("t1");
    ASSERT_TRUE(call("reconnect_account", {{"tenantId", "t1"}}));
    ASSERT_TRUE(call("set_poll_interval_seconds", {{"seconds", 60}}));
    // Only 60 arrives, as it was set after the reconnect; the earlier 45 is not sent on later as a
    // change.
    EXPECT_EQ(engines().poll_intervals, std::vector<std::uint64_t>{60});
    EXPECT_EQ(ok("get_poll_interval_seconds"), 60);
    EXPECT_EQ(state->event_log_handle->recent(1).front().message, "Abrufintervall auf 60 Sekunden gesetzt");
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
