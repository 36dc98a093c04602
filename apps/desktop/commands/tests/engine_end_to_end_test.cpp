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

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
