#include "command_fixture.hpp"
#include "test_support/gdt_values.hpp"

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

// A report the device had not flushed when the power went lies there with 0 bytes: the result
// reaches the cloud with it and with the note that tells staff to fetch it again.
TEST_F(RealEngine, AnEmptyAttachmentReachesTheCloudWithItsNote) {
    namespace fs = std::filesystem;
    using fake_cloud::Answer;
    using fake_cloud::resource_path;
    cloud.script("GET", resource_path("me"), {Answer::data({{"company", {{"uuid", "c1"}, {"name", "Praxis"}}}})});
    cloud.script("GET", resource_path("customers/lookup"),
                 {Answer::data({{"customer", {{"id", "k-1"}, {"record_url", "https://c/k-1"}, {"last_name", "M"}}}})});
    cloud.script("POST", resource_path("results"), {Answer::data({{"skipped", nlohmann::json::array()}})});
    bind("t1", "c1");
    const fs::path import_dir = dir / "geraet/import";
    fs::create_directories(import_dir);
    fs::create_directories(dir / "geraet/export");
    proxy_core::records::DeviceConfig device{
        "d1",
        "Labor",
        "gdt",
        test_support::GdtValues(dir / "geraet/export", import_dir).debug_archive(false).poll_ms(20),
        {"c1"}};
    ASSERT_TRUE(proxy_core::config_store::update(
        *state->config_handle, [&](proxy_core::records::ConfigFile& f) { f.devices.push_back(device); }));
    ASSERT_TRUE(call("reconnect_account", {{"tenantId", "t1"}}));

    test_support::write_file(import_dir / "befund.pdf", "");
    test_support::write_file(dir / "ERGEBNIS.GDT",
                             "01380006310\r\n0143000100\r\n0128410GLU\r\n01184209\r\n0196305befund.pdf\r\n");
    fs::rename(dir / "ERGEBNIS.GDT", import_dir / "ERGEBNIS.GDT");
    ASSERT_TRUE(cloud.wait_for("POST", resource_path("results"), 1));
    const auto parts = cloud.requests_to("POST", resource_path("results")).at(0).parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NE(parts[0].data.find("Anhang leer: befund.pdf"), std::string::npos) << parts[0].data;
    EXPECT_EQ(parts[1].filename, "befund.pdf");
    EXPECT_EQ(parts[1].data, "");
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
