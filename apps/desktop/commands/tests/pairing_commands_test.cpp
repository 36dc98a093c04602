#include "command_fixture.hpp"
#include <limits>

#include "proxy_core/http/client.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

using fake_cloud::Answer;
using proxy_core::platform::CredentialError;
using proxy_core::platform::MemoryCredentialStore;

class Pairing : public CommandFixture {
protected:
    static nlohmann::json authorization(const std::string& code) {
        return {{"device_code", code},
                {"user_code", "ABCD-EFGH"},
                {"verification_uri", "https://cloud.example/activate"},
                {"expires_in", 600},
                {"interval", 5}};
    }
    static Answer tokens() {
        return Answer::json(
            200, {{"access_token", "at"}, {"refresh_token", "rt"}, {"expires_in", 3600}, {"client_id", "cid"}});
    }
    void script_start(std::vector<std::string> codes = {"dc1"}) {
        std::vector<Answer> answers;
        for (const auto& c : codes) answers.push_back(Answer::json(200, authorization(c)));
        cloud.script("POST", fake_cloud::kDeviceAuthorizationPath, std::move(answers));
    }
    std::optional<std::string> pending_code() {
        std::lock_guard lock(state->activation_slot->mutex);
        return state->activation_slot->device_code;
    }
};

TEST_F(Pairing, StartKeepsTheCodeAndAnswersWhatTheUserNeeds) {
    EXPECT_EQ(fails("poll_activation"), "Kein aktiver Aktivierungsvorgang");
    EXPECT_EQ(cloud.count("POST", fake_cloud::kTokenPath), 0u);
    script_start();
    const auto info = ok("start_device_authorization");
    EXPECT_EQ(info, (nlohmann::json{{"user_code", "ABCD-EFGH"},
                                    {"verification_uri", "https://cloud.example/activate"},
                                    {"verification_uri_complete", nullptr},
                                    {"expires_in", 600},
                                    {"interval", 5}}));
    EXPECT_EQ(pending_code(), "dc1");
    EXPECT_EQ(codes(), std::vector<std::string>{"device_flow_started"});
}

TEST_F(Pairing, AFailedStartKeepsTheEarlierCode) {
    cloud.script("POST", fake_cloud::kDeviceAuthorizationPath,
                 {Answer::json(200, authorization("dc1")), Answer::text(503, "  "), Answer::drop()});
    ASSERT_TRUE(call("start_device_authorization"));
    const std::string url = cloud.base_url() + fake_cloud::kDeviceAuthorizationPath;
    EXPECT_EQ(fails("start_device_authorization"), "Server-Fehler (HTTP 503) von " + url + ": (leere Antwort)");
    const std::string dropped = fails("start_device_authorization");
    EXPECT_TRUE(dropped.ends_with("(Ziel: " + url + ")")) << dropped;
    EXPECT_EQ(pending_code(), "dc1");
}

TEST_F(Pairing, PollAnswersMapToStatuses) {
    struct Case {
        Answer answer;
        nlohmann::json status;
        bool keeps_code;
    };
    const std::vector<Case> cases = {
        {Answer::oauth_error(400, "authorization_pending"), {{"status", "pending"}}, true},
        {Answer::oauth_error(500, "authorization_pending"), {{"status", "pending"}}, true},
        {Answer::oauth_error(400, "slow_down"), {{"status", "slow_down"}}, true},
        {Answer::oauth_error(400, "Slow_down"),
         {{"status", "error"}, {"message", "Unerwarteter OAuth-Fehler: Slow_down"}},
         true},
        {Answer::text(200, "{}"), {{"status", "error"}, {"message", "Token-Antwort nicht parsebar"}}, true},
        {Answer::text(400, "nope"), {{"status", "error"}, {"message", "Fehler-Antwort nicht parsebar"}}, true},
        {Answer::oauth_error(400, "expired_token"), {{"status", "expired"}}, false},
        {Answer::oauth_error(400, "access_denied"), {{"status", "denied"}}, false},
    };
    script_start();
    ASSERT_TRUE(call("start_device_authorization"));
    for (const auto& c : cases) {
        if (!pending_code()) {
            ASSERT_TRUE(call("start_device_authorization"));
        }
        cloud.script("POST", fake_cloud::kTokenPath, {c.answer});
        EXPECT_EQ(ok("poll_activation"), c.status) << c.status;
        EXPECT_EQ(pending_code().has_value(), c.keeps_code) << c.status;
    }
    EXPECT_NE(cloud.requests_to("POST", fake_cloud::kTokenPath).back().body.find("device_code=dc1"), std::string::npos);
    EXPECT_EQ(fails("poll_activation"), "Kein aktiver Aktivierungsvorgang");
    EXPECT_EQ(state->token_store->bindings().size(), 0u);
}

TEST_F(Pairing, ApprovalBindsTheAccountAndStartsTheEngine) {
    script_start();
    cloud.script("POST", fake_cloud::kTokenPath, {tokens()});
    ASSERT_TRUE(call("start_device_authorization"));
    const std::int64_t before = proxy_core::http::system_unix_now();
    EXPECT_EQ(ok("poll_activation"), (nlohmann::json{{"status", "approved"}}));
    const std::int64_t after = proxy_core::http::system_unix_now();
    const auto bindings = state->token_store->bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_GE(bindings[0].tokens.expires_at, before + 3600);
    EXPECT_LE(bindings[0].tokens.expires_at, after + 3600);
    const auto file = config();
    ASSERT_EQ(file.tenants.size(), 1u);
    EXPECT_EQ(file.tenants[0].tenant_id, bindings[0].tenant_id);
    EXPECT_EQ(file.tenants[0].device_client_id, "cid");
    EXPECT_EQ(file.settings, proxy_core::records::AppSettings{});
    EXPECT_EQ(codes(), (std::vector<std::string>{"device_flow_started", "binding_added", "engine_started"}));
    EXPECT_FALSE(pending_code());
    EXPECT_EQ(fails("poll_activation"), "Kein aktiver Aktivierungsvorgang");
    // A second activation is a second binding under a new id.
    ASSERT_TRUE(call("start_device_authorization"));
    EXPECT_EQ(ok("poll_activation"), (nlohmann::json{{"status", "approved"}}));
    EXPECT_EQ(state->token_store->bindings().size(), 2u);
    EXPECT_EQ(live_engines(), 1);
}

// A new activation of the cloud account of an account whose tokens were refused for good takes
// that account over, with its jobs and buffered results; another cloud account is a new binding.
TEST_F(Pairing, ANewActivationOfTheSameCloudAccountTakesTheWaitingAccountOver) {
    bind("waiting", "c-1");
    bind("other", "c-2");
    ASSERT_TRUE(proxy_core::config_store::update(*state->config_handle, [](proxy_core::records::ConfigFile& f) {
        f.tenants.at(0).lab_request_device_id = "lab";
        f.tenants.at(0).device_client_id = "old-cid";
    }));
    ASSERT_TRUE(state->token_store->remove_binding("waiting"));
    ASSERT_TRUE(state->token_store->remove_binding("other"));
    const nlohmann::json me = {{"company", {{"uuid", "c-1"}, {"name", "Praxis"}}},
                               {"device", {{"id", 7}, {"name", "PC"}}},
                               {"connected_since", 1},
                               {"last_seen_at", 2}};
    cloud.script("GET", fake_cloud::resource_path("me"), {Answer::data(me)});
    script_start({"dc1", "dc2"});
    cloud.script("POST", fake_cloud::kTokenPath, {tokens()});
    ASSERT_TRUE(call("start_device_authorization"));
    EXPECT_EQ(ok("poll_activation"), (nlohmann::json{{"status", "approved"}}));

    const auto bindings = state->token_store->bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].tenant_id, "waiting");
    EXPECT_EQ(bindings[0].tokens.access_token, "at");
    auto file = config();
    ASSERT_EQ(file.tenants.size(), 2u);
    EXPECT_EQ(file.tenants[0].tenant_id, "waiting");
    EXPECT_EQ(file.tenants[0].company_name, "Praxis");
    EXPECT_EQ(file.tenants[0].device_id, 7);
    EXPECT_EQ(file.tenants[0].device_client_id, "cid");
    EXPECT_EQ(file.tenants[0].lab_request_device_id, "lab");
    EXPECT_EQ(engines().tenants_per_start.back(), (std::vector<std::string>{"waiting"}));
    const auto rows = ok("list_accounts");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["tenant_id"], "waiting");
    EXPECT_EQ(rows[1]["last_exit"], "reonboarding_required");

    // Once nothing waits for this cloud account, its next activation is a binding of its own.
    ASSERT_TRUE(call("start_device_authorization"));
    EXPECT_EQ(ok("poll_activation"), (nlohmann::json{{"status", "approved"}}));
    EXPECT_EQ(state->token_store->bindings().size(), 2u);
    EXPECT_EQ(config().tenants.size(), 3u);
}

TEST_F(Pairing, AnEndlessLifetimeFromTheServerSaturates) {
    script_start();
    cloud.script("POST", fake_cloud::kTokenPath,
                 {Answer::text(200, R"({"access_token":"at","refresh_token":"rt","expires_in":9223372036854775000})",
                               "application/json")});
    ASSERT_TRUE(call("start_device_authorization"));
    EXPECT_EQ(ok("poll_activation")["status"], "approved");
    const auto bindings = state->token_store->bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].tokens.expires_at, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(config().tenants[0].device_client_id, std::nullopt);
}

TEST_F(Pairing, ACredentialStoreThatRefusesTheTokensStoresNothing) {
    script_start();
    cloud.script("POST", fake_cloud::kTokenPath, {tokens()});
    ASSERT_TRUE(call("start_device_authorization"));
    credentials->fail(MemoryCredentialStore::Operation::Set, CredentialError::access_denied("nein"), "token-set");
    const auto status = ok("poll_activation");
    EXPECT_EQ(status["status"], "error");
    EXPECT_TRUE(status["message"].get<std::string>().starts_with("Die Zugangsdaten konnten nicht im Schlüsselbund"));
    credentials->clear_failures();
    EXPECT_TRUE(state->token_store->bindings().empty());
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_EQ(codes().back(), "token_save_failed");
    EXPECT_FALSE(pending_code());
}

TEST_F(Pairing, AnUnwritableConfigRollsTheTokensBack) {
    script_start({"dc1", "dc2"});
    cloud.script("POST", fake_cloud::kTokenPath, {tokens()});
    ASSERT_TRUE(call("start_device_authorization"));
    // The file breaks after the start: while it cannot be read no activation starts at all.
    test_support::write_file(config_path(), "short");
    const auto status = ok("poll_activation");
    EXPECT_EQ(status["status"], "error");
    EXPECT_TRUE(status["message"].get<std::string>().starts_with("Die Bindung konnte nicht gespeichert werden."));
    EXPECT_TRUE(state->token_store->bindings().empty());
    EXPECT_EQ(codes().back(), "binding_save_failed");
    EXPECT_EQ(engines().started, 0);
    // A retry once the file is usable again leaves exactly one binding.
    std::filesystem::remove(config_path());
    ASSERT_TRUE(call("start_device_authorization"));
    EXPECT_EQ(ok("poll_activation")["status"], "approved");
    EXPECT_EQ(state->token_store->bindings().size(), 1u);
    EXPECT_EQ(config().tenants.size(), 1u);
}

TEST_F(Pairing, AnEngineThatDoesNotStartStillLeavesACompleteBinding) {
    script_start();
    cloud.script("POST", fake_cloud::kTokenPath, {tokens()});
    engines().fail_with = "HTTP-Client konnte nicht erstellt werden: x";
    ASSERT_TRUE(call("start_device_authorization"));
    EXPECT_EQ(ok("poll_activation"),
              (nlohmann::json{{"status", "error"},
                              {"message",
                               "Die Verbindung wurde eingerichtet, der Hintergrunddienst konnte aber nicht gestartet "
                               "werden. Ein Neustart der App behebt das meist."}}));
    EXPECT_EQ(codes(), (std::vector<std::string>{"device_flow_started", "binding_added", "engine_start_failed"}));
    EXPECT_EQ(state->token_store->bindings().size(), 1u);
    EXPECT_EQ(config().tenants.size(), 1u);
}

TEST_F(Pairing, ALatePollDoesNotClearANewerActivation) {
    script_start({"dc1", "dc2"});
    cloud.script("POST", fake_cloud::kTokenPath, {Answer::oauth_error(400, "expired_token").hold()});
    ASSERT_TRUE(call("start_device_authorization"));
    auto late = start("poll_activation");
    ASSERT_TRUE(late);
    ASSERT_TRUE(cloud.wait_for("POST", fake_cloud::kTokenPath, 1));
    ASSERT_TRUE(call("start_device_authorization"));
    cloud.release();
    ASSERT_EQ(late->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(late->get(), Outcome(R"({"status":"expired"})"));
    EXPECT_EQ(pending_code(), "dc2");
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
