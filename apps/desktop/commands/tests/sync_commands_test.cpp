/*
 * Runs synchronous commands by name through the fixture and compares their JSON answers with the
 * state behind them. Each test gets a fresh fixture, then prepares what its command reads, a queue
 * database at the state's queue path or entries in the event log, before asking. The first test
 * also pins down what a new state must not have started or created.
 */
#include "command_fixture.hpp"
#include "proxy_core/queue/queue.hpp"
#include "test_support/queue_fixture.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

using SyncCommands = CommandFixture;

TEST_F(SyncCommands, FreshStateAnswers) {
    EXPECT_EQ(ok("get_update_status"), (nlohmann::json{{"state", "idle"}, {"version", nullptr}, {"message", nullptr}}));
    const auto started = ok("get_started_at");
    EXPECT_GT(started.get<std::uint64_t>(), 1'700'000'000u);
    // Asking twice must give one value: the start time belongs to the state, not to the call.
    EXPECT_EQ(ok("get_started_at"), started);
    EXPECT_EQ(ok("get_app_info")["version"], "1.0.0");
    EXPECT_FALSE(state->engine_slot->running());
    EXPECT_FALSE(state->activation_slot->device_code);
    EXPECT_FALSE(state->engine_starting->load());
    // Building the state touched nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "data/spool"));
    EXPECT_FALSE(std::filesystem::exists(dir / "data/queue.sqlite"));
}

TEST_F(SyncCommands, UpdateIsSafeOnlyWithoutOpenJobs) {
    EXPECT_EQ(ok("update_safe_to_install"), true);  // no queue yet
    {
        // The inner block ends the fixture's life before the database file is removed and
        // overwritten below.
        test_support::QueueFixture queue(state->queue_path);
        ASSERT_TRUE(queue.queue());
        EXPECT_EQ(ok("update_safe_to_install"), true);  // an empty queue
        queue.job(proxy_core::records::JobStatus::Received, {.tenant = "t1", .at = 1'700'000'000});
    }
    EXPECT_EQ(ok("update_safe_to_install"), false);
    // A database that cannot be read is no proof that nothing is open.
    std::filesystem::remove(state->queue_path);
    // 4096 bytes of 'x' lack the SQLite header, so the file exists but is no database.
    test_support::write_file(state->queue_path, std::string(4096, 'x'));
    EXPECT_EQ(ok("update_safe_to_install"), false);
}

TEST_F(SyncCommands, RecentEventsAnswersTheNewestInOrder) {
    for (int i = 1; i <= 5; ++i) {
        state->event_log_handle->push(proxy_core::event_log::EventLevel::Info, "e" + std::to_string(i), "m");
    }
    std::vector<std::string> got;
    for (const auto& e : ok("recent_events", {{"limit", 3}})) got.push_back(e["code"]);
    // With e1 to e5 pushed and a limit of 3, e1 and e2 drop out and the rest stay oldest first.
    EXPECT_EQ(got, (std::vector<std::string>{"e3", "e4", "e5"}));
    // A limit above the number of events returns them all.
    EXPECT_EQ(ok("recent_events", {{"limit", 1000}}).size(), 5u);
}

TEST_F(SyncCommands, ConnectorListingHoldsTheGdtConnector) {
    const auto list = ok("list_connectors");
    // Stops the test here on an empty list, since list[0] below would be out of range.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["kind"], "gdt");
    EXPECT_EQ(list[0]["capabilities"], (nlohmann::json{{"supports_orders", true}, {"supports_cancel", true}}));
    EXPECT_EQ(list[0]["schema"]["fields"][0]["key"], "export_dir");
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
