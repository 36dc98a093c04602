/*
 * Checks how commands are found by name and how their arguments are vetted before a body runs. The
 * fixture's dispatcher holds the full command table, and most tests go through its helpers: one
 * starts a command and says whether the name was known, others return the answer or the error
 * text. One test builds a small dispatcher of its own, so that lookup is tried with names the real
 * table does not have. The two name lists below are the reference for the table's contents and for
 * which commands are synchronous.
 */
#include <filesystem>

#include "command_fixture.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

using Dispatch = CommandFixture;

// A command named here must have a sync body and no async one. The table test reads the mode from
// this list alone, so a command that changes its mode has to move between the lists.
const std::vector<std::string> kSyncNames = {
    "get_app_info",       "get_update_status", "update_safe_to_install", "list_connectors",
    "get_started_at",     "get_autostart",     "set_autostart",          "open_archive_folder",
    "open_result_folder", "get_result_detail", "discard_result",         "list_results",
    "reveal_job_file",    "recent_jobs",       "recent_events",          "clear_finished_jobs"};
// Used only to complete the expected names. A command counts as async because it is absent from
// the sync list, not because it is found here.
const std::vector<std::string> kAsyncNames = {"restart_app",
                                              "poll_jobs_now",
                                              "reconnect_account",
                                              "get_link_status",
                                              "list_accounts",
                                              "start_device_authorization",
                                              "poll_activation",
                                              "set_poll_interval_seconds",
                                              "get_poll_interval_seconds",
                                              "set_result_retention_days",
                                              "get_result_retention_days",
                                              "set_retention_hours",
                                              "get_retention_hours",
                                              "set_update_channel",
                                              "get_update_channel",
                                              "set_auto_update",
                                              "get_auto_update",
                                              "list_devices",
                                              "test_device",
                                              "set_lab_request_target",
                                              "delete_device",
                                              "save_device",
                                              "retry_result_attachments",
                                              "assign_result",
                                              "search_customers",
                                              "logout_account",
                                              "account_logout_preview",
                                              "reset_preview",
                                              "reset_all_local_data",
                                              "export_debug_bundle",
                                              "get_overview_counters",
                                              "get_error_reporting_config",
                                              "set_error_reporting",
                                              "get_error_reporting",
                                              "check_for_update_now"};

TEST_F(Dispatch, TableHoldsEveryCommandOnceWithItsMode) {
    std::vector<std::string> expected = kSyncNames;
    expected.insert(expected.end(), kAsyncNames.begin(), kAsyncNames.end());
    // Both sides are sorted, so the order of the table is free. Duplicates survive the sort, so a
    // name registered twice makes the vectors differ.
    std::vector<std::string> names = dispatcher->names();
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // 16 sync and 35 async names. The fixed number has to be raised by hand with each new command,
    // even when lists and table already agree.
    EXPECT_EQ(names.size(), 51u);
    const auto table = command_table();
    for (const auto& command : table) {
        const bool sync = std::find(kSyncNames.begin(), kSyncNames.end(), command.name) != kSyncNames.end();
        // Exactly one of the two bodies may be set. With both or neither, one of these two checks
        // fails and prints the command's name.
        EXPECT_EQ(static_cast<bool>(command.sync), sync) << command.name;
        EXPECT_EQ(static_cast<bool>(command.async), !sync) << command.name;
    }
}

TEST_F(Dispatch, NamesMatchExactlyOrAreLeftToTheBridge) {
    // Near misses of real names: one letter short, the right length with a wrong last character,
    // one character too long, another case, and a trailing space. They show that neither prefixes
    // nor case folding nor trimming lead to a match.
    for (const std::string name : {"", "recent_job", "start_device_authorizatio_", "start_device_authorizationX",
                                   "Recent_jobs", "recent_Jobs", "recent_jobs "}) {
        EXPECT_FALSE(start(name)) << name;
    }
    EXPECT_TRUE(start("recent_events", {{"limit", 1}}));
    EXPECT_TRUE(start("start_device_authorization"));
}

// A name is looked up whatever its length: a short or long new command is found, and an unknown
// one of any length is left to the bridge like every other unknown name.
TEST_F(Dispatch, NamesOfAnyLengthAreLookedUp) {
    // Lengths 10, 1 and 40, to cover ordinary, very short and long names.
    const std::vector<std::string> known = {"get_status", "a", std::string(40, 'x')};
    std::vector<Command> table;
    for (const std::string& name : known) {
        // Each body answers with its own name as a JSON string, so the answer tells which entry
        // was picked and not merely that one was found.
        table.push_back(
            Command{name, {}, [name](const Context&, const Args&) { return Outcome("\"" + name + "\""); }, {}});
    }
    Dispatcher small(context, std::move(table));
    for (const std::string& name : known) {
        // Stays empty until the reply is called. It is compared right after dispatch returns, so
        // these commands must have answered by then, and a missing reply fails the comparison too.
        std::optional<Outcome> answer;
        EXPECT_TRUE(
            small.dispatch(name, nlohmann::json::object(), bridge::Reply([&](Outcome o) { answer = std::move(o); })))
            << name;
        EXPECT_EQ(answer, Outcome("\"" + name + "\"")) << name;
    }
    // Each one sits close to a known name: "b" has the length of "a", "get_stat" is a prefix of
    // "get_status", "get_status_" extends it, and 41 x are one more than the known 40.
    for (const std::string& name : std::vector<std::string>{"b", "get_stat", "get_status_", std::string(41, 'x')}) {
        EXPECT_FALSE(small.dispatch(name, nlohmann::json::object(), bridge::Reply([](Outcome) {}))) << name;
        // The dispatcher with the full table must not know these names either.
        EXPECT_FALSE(start(name)) << name;
    }
}

TEST_F(Dispatch, ArgumentsAreCheckedByTypeBeforeTheBodyRuns) {
    struct Case {
        std::string cmd;
        nlohmann::json args;
        std::string text;
    };
    const std::string limit = "invalid args `limit` for command `recent_events`: ";
    const std::string seconds = "invalid args `seconds` for command `set_poll_interval_seconds`: ";
    // Numbers must fit the declared type without conversion: 4294967296 is one above the largest
    // u32, and "3" stays a string. An optional argument such as the tenantId of
    // clear_finished_jobs is still refused when it has the wrong type. For set_lab_request_target
    // the tenantId is valid, so the error has to name the second argument.
    const std::vector<Case> cases = {
        {"recent_events", nlohmann::json::object(), limit + "command recent_events missing required key limit"},
        {"recent_events", {{"limit", -1}}, limit + "invalid type: integer `-1`, expected u32"},
        {"recent_events", {{"limit", 1.5}}, limit + "invalid type: floating point `1.5`, expected u32"},
        {"recent_events", {{"limit", 4294967296ULL}}, limit + "invalid type: integer `4294967296`, expected u32"},
        {"recent_events", {{"limit", "3"}}, limit + "invalid type: string \"3\", expected u32"},
        {"set_poll_interval_seconds",
         {{"seconds", 30.5}},
         seconds + "invalid type: floating point `30.5`, expected u64"},
        {"set_poll_interval_seconds", {{"seconds", -30}}, seconds + "invalid type: integer `-30`, expected u64"},
        {"set_poll_interval_seconds", {{"seconds", "30"}}, seconds + "invalid type: string \"30\", expected u64"},
        {"set_autostart", nlohmann::json::object(),
         "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"},
        {"set_auto_update",
         {{"enabled", "true"}},
         "invalid args `enabled` for command `set_auto_update`: invalid type: string \"true\", expected a boolean"},
        {"set_update_channel",
         {{"channel", 1}},
         "invalid args `channel` for command `set_update_channel`: invalid type: integer `1`, expected a string"},
        {"clear_finished_jobs",
         {{"tenantId", 5}},
         "invalid args `tenantId` for command `clear_finished_jobs`: invalid type: integer `5`, expected a string"},
        {"set_lab_request_target",
         {{"tenantId", "t"}, {"deviceId", 7}},
         "invalid args `deviceId` for command `set_lab_request_target`: invalid type: integer `7`, expected a string"},
        {"reconnect_account", nlohmann::json::object(),
         "invalid args `tenantId` for command `reconnect_account`: command reconnect_account missing required key "
         "tenantId"},
        {"save_device", nlohmann::json::object(),
         "invalid args `device` for command `save_device`: command save_device missing required key device"},
    };
    for (const auto& c : cases) EXPECT_EQ(fails(c.cmd, c.args), c.text) << c.cmd << " " << c.args.dump();
    // None of the refused calls reached a body: nothing stored, nothing recorded, nothing started.
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_TRUE(codes().empty());
    // The cases include reconnect_account, which starts an engine when its arguments are accepted.
    EXPECT_EQ(engines().started, 0);
}

TEST_F(Dispatch, OptionalTextMayBeNullOrAbsentAndUnknownKeysAreIgnored) {
    // Without a queue database there is nothing to clear, for every account.
    EXPECT_EQ(ok("clear_finished_jobs", {{"tenantId", nullptr}}), 0);
    // An absent key and an explicit null mean the same, while the number 5 was refused above.
    EXPECT_EQ(ok("clear_finished_jobs"), 0);
    // The unknown resultId does not turn the call into an error, and a limit of 0 is a valid u32.
    EXPECT_EQ(ok("recent_events", {{"limit", 0}, {"resultId", "x"}}), nlohmann::json::array());
}

TEST_F(Dispatch, ArgumentsAreCheckedBeforeABodyRuns) {
    // One sync and one async command called without arguments, so the check is seen in both modes.
    // Only the part of the text that names the key is compared.
    EXPECT_NE(fails("list_results").find("missing required key limit"), std::string::npos);
    EXPECT_NE(fails("logout_account").find("missing required key tenantId"), std::string::npos);
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
