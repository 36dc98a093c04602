#include "command_fixture.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

// The real engine behind the commands, against the fake cloud.
class RealEngine : public CommandFixture {
protected:
    RealEngine() : CommandFixture(state::real_engine_factory()) {}
};

TEST_F(RealEngine, StartsRestartsAndStopsThroughTheCommands) {
    cloud.script("GET", fake_cloud::resource_path("me"), {fake_cloud::Answer::data({{"company", nullptr}})});
    bind("t1", "c1");
    ASSERT_TRUE(call("reconnect_account", {{"tenantId", "t1"}}));
    auto status = ok("get_link_status");
    EXPECT_EQ(status["engine_running"], true);
    EXPECT_EQ(status["paired"], true);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data/spool"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data/archiv"));
    // A change restarts it: the old engine is stopped before the new one runs.
    ASSERT_TRUE(call("set_lab_request_target", {{"tenantId", "t1"}, {"deviceId", nullptr}}));
    ASSERT_TRUE(call("set_poll_interval_seconds", {{"seconds", 45}}));
    EXPECT_EQ(ok("get_link_status")["engine_running"], true);
    ASSERT_TRUE(call("poll_jobs_now"));
    const auto recorded = codes();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "engine_started"), 2);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "engine_restart_failed"), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "data/queue.sqlite"));
}

// Every account waiting for a new activation: the engine's main loop ends on its own, though the
// engine still sits in its slot, and the link status says it does not run.
TEST_F(RealEngine, AnEngineWhoseAccountsAllWaitForANewActivationIsReportedStopped) {
    cloud.script("GET", fake_cloud::resource_path("me"), {fake_cloud::Answer::data({{"company", nullptr}})});
    cloud.script("POST", fake_cloud::resource_path("hello"), {fake_cloud::Answer::text(401, "")});
    cloud.script("POST", "/api/oauth/v2/token", {fake_cloud::Answer::oauth_error(400, "invalid_grant")});
    bind("t1", "c1");
    ASSERT_TRUE(call("reconnect_account", {{"tenantId", "t1"}}));
    nlohmann::json status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        status = ok("get_link_status");
        if (status["engine_running"] == false) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(status["engine_running"], false);
    EXPECT_EQ(status["engine_starting"], false);
    ASSERT_EQ(status["accounts"].size(), 1u);
    EXPECT_EQ(status["accounts"][0]["last_exit"], "reonboarding_required");
    EXPECT_TRUE(state->engine_slot->engine != nullptr) << "still in the slot, as nothing took it out";
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
