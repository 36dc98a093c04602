/*
 * Drives the activation commands against a scripted cloud: start_device_authorization fetches a
 * device code, poll_activation trades it for tokens, and the tests then look at what is left in
 * the token store, the configuration file, the activity log and the engine. The device code in the
 * activation slot is the state both commands share, so a poll needs a start before it. An approval
 * passes through the token answer, the "me" answer that names the practice, the token store, the
 * configuration and the engine start. Several tests break one of these steps and check which
 * earlier ones stay and which are undone.
 */
#include "command_fixture.hpp"
#include <limits>

#include "proxy_core/http/client.hpp"
#include "proxy_core/records/job.hpp"
#include "test_support/queue_fixture.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

using fake_cloud::Answer;
using proxy_core::platform::CredentialError;
using proxy_core::platform::MemoryCredentialStore;

class Pairing : public CommandFixture {
protected:
    // An approval is done only once the cloud says whose login it is.
    Pairing() { answer_me("c-1", "Praxis Nord"); }

    // Scripting the path again replaces the earlier answer, so a test can change the practice
    // between two activations. Without a call of its own a test logs in as c-1 from the
    // constructor, which is why accounts bound to "c-1" count as the same practice.
    void answer_me(const std::string& company, const std::string& name) {
        cloud.script("GET", fake_cloud::resource_path("me"),
                     {Answer::data({{"company", {{"uuid", company}, {"name", name}}}})});
    }
    // The account as the engine leaves it once the cloud refused its tokens for good.
    void waiting(const std::string& tenant_id, const std::string& company) {
        // The order matters: bind creates both the record and the tokens, then the tokens alone
        // are taken away and the record is marked. The ASSERTs leave only this helper when they
        // fail, not the calling test.
        bind(tenant_id, company);
        ASSERT_TRUE(state->token_store->remove_binding(tenant_id));
        ASSERT_TRUE(proxy_core::config_store::set_awaiting_reactivation(*state->config_handle, tenant_id, true));
    }
    // Leaves out verification_uri_complete on purpose of the start test, which expects the missing
    // field to reach the page as null.
    static nlohmann::json authorization(const std::string& code) {
        return {{"device_code", code},
                {"user_code", "ABCD-EFGH"},
                {"verification_uri", "https://cloud.example/activate"},
                {"expires_in", 600},
                {"interval", 5}};
    }
    // The lifetime is relative, in seconds, while the token store keeps an absolute expires_at.
    // The client_id ends up in the account's record as device_client_id, not beside the tokens.
    static Answer tokens() {
        return Answer::json(
            200, {{"access_token", "at"}, {"refresh_token", "rt"}, {"expires_in", 3600}, {"client_id", "cid"}});
    }
    // One answer for each start, in order; the last one is served again when a test starts more
    // often. With the default every start gets dc1, so a test that must tell two activations apart
    // passes {"dc1", "dc2"}.
    void script_start(std::vector<std::string> codes = {"dc1"}) {
        std::vector<Answer> answers;
        for (const auto& c : codes) answers.push_back(Answer::json(200, authorization(c)));
        cloud.script("POST", fake_cloud::kDeviceAuthorizationPath, std::move(answers));
    }
    // Takes the slot's mutex because a poll may be running on another thread, as in the late poll
    // test. The copy to return is made before the lock is released.
    std::optional<std::string> pending_code() {
        std::lock_guard lock(state->activation_slot->mutex);
        return state->activation_slot->device_code;
    }
};

TEST_F(Pairing, StartKeepsTheCodeAndAnswersWhatTheUserNeeds) {
    // Without a pending code the poll is refused locally: the count below shows that no token
    // request went out.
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
    // The refused poll at the top left no activity; the start is the single entry.
    EXPECT_EQ(codes(), std::vector<std::string>{"device_flow_started"});
}

TEST_F(Pairing, AFailedStartKeepsTheEarlierCode) {
    // Three starts, three outcomes: a code, a 503 whose body is just blanks, and a dropped
    // connection. The blanks count as no body, hence "(leere Antwort)" in the message.
    cloud.script("POST", fake_cloud::kDeviceAuthorizationPath,
                 {Answer::json(200, authorization("dc1")), Answer::text(503, "  "), Answer::drop()});
    ASSERT_TRUE(call("start_device_authorization"));
    const std::string url = cloud.base_url() + fake_cloud::kDeviceAuthorizationPath;
    EXPECT_EQ(fails("start_device_authorization"), "Server-Fehler (HTTP 503) von " + url + ": (leere Antwort)");
    const std::string dropped = fails("start_device_authorization");
    // The text for a dropped connection is checked at its end alone, where the target URL must
    // stand; the part before it is left open.
    EXPECT_TRUE(dropped.ends_with("(Ziel: " + url + ")")) << dropped;
    // Neither failure touched the slot, so the user can still finish the activation that is
    // already on the screen.
    EXPECT_EQ(pending_code(), "dc1");
}

TEST_F(Pairing, PollAnswersMapToStatuses) {
    struct Case {
        Answer answer;
        nlohmann::json status;
        bool keeps_code;
    };
    // The OAuth error code decides, not the HTTP status: authorization_pending means pending under
    // 400 and 500 alike. The code is compared with its case, so "Slow_down" is an unexpected
    // error. Unreadable answers keep the device code, so the page may poll on; just expired_token
    // and access_denied end the activation. These two stand last because each leaves the slot
    // empty.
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
        // Needed once, for access_denied, after expired_token has cleared the slot. The new start
        // is given dc1 again, as one code is scripted.
        if (!pending_code()) {
            ASSERT_TRUE(call("start_device_authorization"));
        }
        cloud.script("POST", fake_cloud::kTokenPath, {c.answer});
        EXPECT_EQ(ok("poll_activation"), c.status) << c.status;
        EXPECT_EQ(pending_code().has_value(), c.keeps_code) << c.status;
    }
    EXPECT_NE(cloud.requests_to("POST", fake_cloud::kTokenPath).back().body.find("device_code=dc1"), std::string::npos);
    // The last case, access_denied, has cleared the code, so this poll finds no activation.
    EXPECT_EQ(fails("poll_activation"), "Kein aktiver Aktivierungsvorgang");
    EXPECT_EQ(state->token_store->bindings().size(), 0u);
}

TEST_F(Pairing, ApprovalBindsTheAccountAndStartsTheEngine) {
    script_start();
    cloud.script("POST", fake_cloud::kTokenPath, {tokens()});
    ASSERT_TRUE(call("start_device_authorization"));
    // The two clock readings enclose the moment at which the poll computes expires_at. If before
    // is 1000 and after is 1002, anything from 4600 to 4602 is right, so the test does not depend
    // on how long the call takes.
    const std::int64_t before = proxy_core::http::system_unix_now();
    EXPECT_EQ(ok("poll_activation"), (nlohmann::json{{"status", "approved"}}));
    const std::int64_t after = proxy_core::http::system_unix_now();
    const auto bindings = state->token_store->bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_GE(bindings[0].tokens.expires_at, before + 3600);
    EXPECT_LE(bindings[0].tokens.expires_at, after + 3600);
    const auto file = config();
    ASSERT_EQ(file.tenants.size(), 1u);
    // The tenant id is the link between the two stores: tokens in one, the record in the other.
    EXPECT_EQ(file.tenants[0].tenant_id, bindings[0].tenant_id);
    EXPECT_EQ(file.tenants[0].device_client_id, "cid");
    EXPECT_EQ(file.settings, proxy_core::records::AppSettings{});
    // binding_added comes before engine_started: the engine is started once the binding is stored,
    // so that it finds the new account.
    EXPECT_EQ(codes(), (std::vector<std::string>{"device_flow_started", "binding_added", "engine_started"}));
    // An approval uses the code up, so polling again is refused rather than making a second
    // binding.
    EXPECT_FALSE(pending_code());
    EXPECT_EQ(fails("poll_activation"), "Kein aktiver Aktivierungsvorgang");
    // An activation of another practice is a second binding under a new id.
    answer_me("c-2", "Praxis Süd");
    ASSERT_TRUE(call("start_device_authorization"));
    EXPECT_EQ(ok("poll_activation"), (nlohmann::json{{"status", "approved"}}));
    EXPECT_EQ(state->token_store->bindings().size(), 2u);
    EXPECT_EQ(config().tenants.size(), 2u);
    // The second activation must not leave the earlier engine running beside the new one.
    EXPECT_EQ(live_engines(), 1);
}

// A new activation of the cloud account of an account whose tokens were refused for good takes
// that account over, with its jobs and buffered results; another cloud account is a new binding.
TEST_F(Pairing, ANewActivationOfTheSameCloudAccountTakesTheWaitingAccountOver) {
    bind("waiting", "c-1");
    bind("other", "c-2");
    // One field to be kept and one to be replaced by the takeover: the lab target was chosen for
    // the account and survives, the client id belongs to the old login and gives way to "cid".
    ASSERT_TRUE(proxy_core::config_store::update(*state->config_handle, [](proxy_core::records::ConfigFile& f) {
        f.tenants.at(0).lab_request_device_id = "lab";
        f.tenants.at(0).device_client_id = "old-cid";
    }));
    // Removes the tokens but not the records, so both accounts are still in the configuration and
    // the new login can be matched by its company.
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
    // "other" still has its record but no tokens, so the engine is started without it.
    EXPECT_EQ(engines().tenants_per_start.back(), (std::vector<std::string>{"waiting"}));
    const auto rows = ok("list_accounts");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["tenant_id"], "waiting");
    EXPECT_EQ(rows[1]["last_exit"], "reonboarding_required");

    // Once it is bound, its practice's next activation takes the binding over again.
    ASSERT_TRUE(call("start_device_authorization"));
    // This second start gets dc2, while the token and "me" answers repeat. The company is c-1
    // again, so the count of bindings stays at one and that of records at two.
    EXPECT_EQ(ok("poll_activation"), (nlohmann::json{{"status", "approved"}}));
    EXPECT_EQ(state->token_store->bindings().size(), 1u);
    EXPECT_EQ(config().tenants.size(), 2u);
}

// The same practice paired twice: the second login takes over the binding there is, with its
// record, its lab-request target, its jobs and its results, instead of a second card of the practice.
TEST_F(Pairing, PairingAPracticeThatIsBoundAlreadyTakesOverItsBinding) {
    bind("B", "c-1");
    ASSERT_TRUE(proxy_core::config_store::update(*state->config_handle, [](proxy_core::records::ConfigFile& f) {
        f.tenants.at(0).lab_request_device_id = "lab";
        f.tenants.at(0).company_name = "Praxis Nord";
    }));
    // Opens the queue at the path of the program's own data folder, so the job and the result lie
    // where the commands and the engine would look for them.
    test_support::QueueFixture queue(dir / "data/queue.sqlite");
    ASSERT_TRUE(queue.queue());
    const auto job = queue.job(proxy_core::records::JobStatus::AwaitingResult, {.tenant = "B", .device = "lab"});
    const auto result = queue.result({.tenant = "B", .device = "lab", .values = R"([{"name":"K","wert":"4"}])"});
    script_start();
    cloud.script("POST", fake_cloud::kTokenPath, {tokens()});
    ASSERT_TRUE(call("start_device_authorization"));
    EXPECT_EQ(ok("poll_activation"), (nlohmann::json{{"status", "approved"}}));

    const auto bindings = state->token_store->bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].tenant_id, "B");
    EXPECT_EQ(bindings[0].tokens.access_token, "at");
    const auto file = config();
    ASSERT_EQ(file.tenants.size(), 1u);
    EXPECT_EQ(file.tenants[0].tenant_id, "B");
    EXPECT_EQ(file.tenants[0].lab_request_device_id, "lab");
    EXPECT_EQ(file.tenants[0].device_client_id, "cid");
    // Jobs and results refer to the account by tenant id. Because the takeover keeps "B", these
    // rows still belong to the account; a new id would leave them behind.
    EXPECT_EQ(queue->job_by_uuid(job).value()->tenant_id, "B");
    EXPECT_EQ(queue->get_result(result).value()->tenant_id, "B");
    EXPECT_EQ(engines().tenants_per_start.back(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(ok("list_accounts").size(), 1u);
}

// "Neu aktivieren" of one practice's card with the login of another: refused with both names, the
// waiting account exactly as it was, the new login revoked at the cloud. Its own practice's login
// then takes it over.
TEST_F(Pairing, AReactivationAnsweredByAnotherPracticeIsRefusedAndLeavesTheWaitingAccount) {
    waiting("W", "c-1");
    ASSERT_TRUE(proxy_core::config_store::update(*state->config_handle, [](proxy_core::records::ConfigFile& f) {
        f.tenants.at(0).company_name = "Praxis Nord";
        f.tenants.at(0).lab_request_device_id = "lab";
    }));
    // A snapshot of the whole configuration, compared after the refusal, so a change to any field
    // of the waiting account is noticed, not just to the ones set above.
    const auto before = config();
    const std::string logout = fake_cloud::resource_path("logout");
    cloud.script("POST", logout, {Answer::data({{"ok", true}})});
    answer_me("c-2", "Praxis Süd");
    script_start({"dc1", "dc2"});
    cloud.script("POST", fake_cloud::kTokenPath, {tokens()});
    // The tenantId ties this activation to W. Without it a login of c-2 would simply become a
    // further binding, as in the approval test.
    ASSERT_TRUE(call("start_device_authorization", {{"tenantId", "W"}}));
    const auto status = ok("poll_activation");
    ASSERT_EQ(status["status"], "error");
    const std::string message = status["message"].get<std::string>();
    EXPECT_NE(message.find("„Praxis Süd“"), std::string::npos) << message;
    EXPECT_NE(message.find("„Praxis Nord“"), std::string::npos) << message;

    EXPECT_EQ(config(), before);
    EXPECT_TRUE(state->token_store->bindings().empty());
    ASSERT_EQ(cloud.count("POST", logout), 1u);
    // W has no tokens left, so "at" can only be the token of the login just refused; that one is
    // logged out at the cloud.
    EXPECT_EQ(cloud.requests_to("POST", logout)[0].header("Authorization"), "Bearer at");
    EXPECT_EQ(engines().started, 0);
    const auto recorded = codes();
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), "reactivation_refused"), recorded.end());
    EXPECT_EQ(std::find(recorded.begin(), recorded.end(), "binding_added"), recorded.end());

    answer_me("c-1", "Praxis Nord");
    ASSERT_TRUE(call("start_device_authorization", {{"tenantId", "W"}}));
    EXPECT_EQ(ok("poll_activation"), (nlohmann::json{{"status", "approved"}}));
    const auto bindings = state->token_store->bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].tenant_id, "W");
    const auto file = config();
    ASSERT_EQ(file.tenants.size(), 1u);
    EXPECT_FALSE(file.tenants[0].awaiting_reactivation);
    EXPECT_EQ(file.tenants[0].lab_request_device_id, "lab");
    // Still the one logout from the refusal: the accepted login is kept and nothing is revoked for
    // it.
    EXPECT_EQ(cloud.count("POST", logout), 1u);
}

// A re-activation is refused whenever the cloud's answer does not show the account's own practice:
// another company, no company at all, or an account whose company was never learned.
TEST_F(Pairing, AReactivationIsTakenOnlyWhenTheCloudNamesTheAccountsOwnPractice) {
    struct Case {
        const char* what;
        std::optional<std::string> account_company;
        nlohmann::json me;
        bool taken;
    };
    // A match needs a uuid on both sides. A company name alone does not prove the practice, and an
    // account without a known company matches nothing, even when the cloud names one.
    const std::vector<Case> cases = {
        {"its own practice", "c-1", {{"company", {{"uuid", "c-1"}}}}, true},
        {"another practice", "c-1", {{"company", {{"uuid", "c-2"}}}}, false},
        {"no company named", "c-1", {{"company", nullptr}}, false},
        {"a company without uuid", "c-1", {{"company", {{"name", "Praxis Nord"}}}}, false},
        {"an account whose company is unknown", std::nullopt, {{"company", {{"uuid", "c-1"}}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both stores are emptied between cases. The first case ends with W bound and its record
        // in place, which would otherwise spoil the counts of one record and of zero or one
        // binding below.
        ASSERT_TRUE(proxy_core::config_store::update(*state->config_handle,
                                                     [](proxy_core::records::ConfigFile& f) { f.tenants.clear(); }));
        for (const auto& b : state->token_store->bindings())
            ASSERT_TRUE(state->token_store->remove_binding(b.tenant_id));
        bind("W", c.account_company);
        ASSERT_TRUE(state->token_store->remove_binding("W"));
        ASSERT_TRUE(proxy_core::config_store::set_awaiting_reactivation(*state->config_handle, "W", true));
        cloud.script("GET", fake_cloud::resource_path("me"), {Answer::data(c.me)});
        script_start();
        cloud.script("POST", fake_cloud::kTokenPath, {tokens()});
        ASSERT_TRUE(call("start_device_authorization", {{"tenantId", "W"}}));
        EXPECT_EQ(ok("poll_activation")["status"], c.taken ? "approved" : "error");
        const auto file = config();
        ASSERT_EQ(file.tenants.size(), 1u);
        // The mark is cleared by a takeover and stays after a refusal, so a refused account keeps
        // waiting for its own practice's login.
        EXPECT_EQ(file.tenants[0].awaiting_reactivation, !c.taken);
        const auto bindings = state->token_store->bindings();
        EXPECT_EQ(bindings.size(), c.taken ? 1u : 0u);
    }
}

// The lifetime sent is 807 below the largest 64-bit value, 9223372036854775807, so adding today's
// Unix time would overflow. The sum must stop at the maximum instead of wrapping to a time in the
// past.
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
    // This answer names no client_id, which is stored as absent and does not hinder the approval.
    EXPECT_EQ(config().tenants[0].device_client_id, std::nullopt);
}

TEST_F(Pairing, ACredentialStoreThatRefusesTheTokensStoresNothing) {
    script_start();
    cloud.script("POST", fake_cloud::kTokenPath, {tokens()});
    ASSERT_TRUE(call("start_device_authorization"));
    // Makes just the writing of the token entry fail, so the poll gets as far as an approved login
    // and stops at the first thing it has to store.
    credentials->fail(MemoryCredentialStore::Operation::Set, CredentialError::access_denied("nein"), "token-set");
    const auto status = ok("poll_activation");
    EXPECT_EQ(status["status"], "error");
    EXPECT_TRUE(status["message"].get<std::string>().starts_with("Die Zugangsdaten konnten nicht im Schlüsselbund"));
    credentials->clear_failures();
    EXPECT_TRUE(state->token_store->bindings().empty());
    // The tokens are written before the configuration, so when they are refused the file is not
    // even created and no record without tokens arises.
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_EQ(codes().back(), "token_save_failed");
    // The code is gone although nothing was stored: the cloud has already answered it with tokens,
    // so the user has to start a new activation.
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
    // The tokens were already stored when the configuration refused the record. They are taken out
    // again, since a binding without its record would otherwise remain.
    EXPECT_TRUE(state->token_store->bindings().empty());
    EXPECT_EQ(codes().back(), "binding_save_failed");
    EXPECT_EQ(engines().started, 0);
    // A retry once the file is usable again leaves exactly one binding.
    std::filesystem::remove(config_path());
    // The failed poll used up dc1, so the retry needs a start of its own and is given dc2.
    ASSERT_TRUE(call("start_device_authorization"));
    EXPECT_EQ(ok("poll_activation")["status"], "approved");
    EXPECT_EQ(state->token_store->bindings().size(), 1u);
    EXPECT_EQ(config().tenants.size(), 1u);
}

TEST_F(Pairing, AnEngineThatDoesNotStartStillLeavesACompleteBinding) {
    script_start();
    cloud.script("POST", fake_cloud::kTokenPath, {tokens()});
    // The engine start is the last step, so its failure is reported but nothing is rolled back:
    // unlike after a configuration failure, tokens and record both stay.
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
    // The answer is held at the cloud until release(), which keeps the first poll open while the
    // test starts the second activation.
    cloud.script("POST", fake_cloud::kTokenPath, {Answer::oauth_error(400, "expired_token").hold()});
    ASSERT_TRUE(call("start_device_authorization"));
    auto late = start("poll_activation");
    ASSERT_TRUE(late);
    // The new start must wait until the poll's request has arrived. Otherwise the poll might read
    // the slot after the start and ask for dc2, and the race would not be tested.
    ASSERT_TRUE(cloud.wait_for("POST", fake_cloud::kTokenPath, 1));
    ASSERT_TRUE(call("start_device_authorization"));
    cloud.release();
    // A bounded wait before get(), which would itself wait without limit if the poll did not
    // return.
    ASSERT_EQ(late->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(late->get(), Outcome(R"({"status":"expired"})"));
    // The expired answer was for dc1. The poll may clear the slot only while it still holds the
    // code it asked about, so dc2 has to survive.
    EXPECT_EQ(pending_code(), "dc2");
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
