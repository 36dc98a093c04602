#include "command_fixture.hpp"

#include "proxy_core/queue/queue.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

using Link = CommandFixture;

TEST_F(Link, NothingBoundMeansNothingToStartOrPoll) {
    EXPECT_EQ(ok("get_link_status"), (nlohmann::json{{"paired", false},
                                                     {"engine_running", false},
                                                     {"engine_starting", false},
                                                     {"accounts", nlohmann::json::array()},
                                                     {"open_results", 0},
                                                     {"config_problem", nullptr}}));
    EXPECT_EQ(fails("reconnect_account", {{"tenantId", "t1"}}), "Kein Token vorhanden — bitte erst aktivieren");
    EXPECT_EQ(fails("poll_jobs_now"), "Die Engine läuft nicht — es kann nichts abgerufen werden");
    EXPECT_TRUE(codes().empty());
    EXPECT_EQ(engines().started, 0);
}

TEST_F(Link, ReconnectStartsTheEngineThenWakesTheAccountsLink) {
    bind("t1", "c1");
    bind("t2");
    ASSERT_TRUE(call("reconnect_account", {{"tenantId", "t1"}}));
    EXPECT_EQ(codes(), (std::vector<std::string>{"engine_started", "reconnect_requested"}));
    EXPECT_EQ(engines().tenants_per_start.back(), (std::vector<std::string>{"t1", "t2"}));
    ASSERT_TRUE(call("reconnect_account", {{"tenantId", "t2"}}));
    EXPECT_EQ(engines().started, 1);
    EXPECT_EQ(fails("reconnect_account", {{"tenantId", "gone"}}),
              "Für diesen Account läuft keine Verbindung mehr — bitte neu aktivieren");
    ASSERT_TRUE(call("poll_jobs_now"));
    const auto last = state->event_log_handle->recent(1).front();
    EXPECT_EQ(last.code, "jobs_poll_requested");
    EXPECT_EQ(last.message, "Abruf angestoßen (2 Accounts)");
    EXPECT_FALSE(last.tenant_id);
}

TEST_F(Link, ReconnectDuringAStartDoesNothing) {
    bind("t1");
    state->engine_starting->store(true);
    EXPECT_EQ(ok("reconnect_account", {{"tenantId", "t1"}}), nullptr);
    EXPECT_TRUE(codes().empty());
    EXPECT_EQ(engines().started, 0);
}

TEST_F(Link, AccountRowsCombineRecordLinkStateAndHint) {
    bind("t1", "c1");
    bind("t2");
    bind("t3");
    bind("t4");
    state->link_status_map->set_last_contact("t2", 1'700'000'100);           // contact only: not settled
    state->link_status_map->set_connected("t3", false);                      // settled, not connected
    state->link_status_map->set_exit("t4", proxy_core::engine::LinkExit::Revoked);
    auto rows = ok("list_accounts");
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& row : rows) EXPECT_EQ(row["connecting"], false) << row;  // no engine, not starting
    EXPECT_EQ(rows[0]["company_uuid"], "c1");
    EXPECT_EQ(rows[1]["last_daveziz_at"], 1'700'000'100);
    EXPECT_EQ(rows[3]["last_exit"], "revoked");

    state->engine_starting->store(true);
    const auto status = ok("get_link_status");
    EXPECT_EQ(status["paired"], true);
    EXPECT_EQ(status["engine_starting"], true);
    std::vector<bool> connecting;
    for (const auto& row : status["accounts"]) connecting.push_back(row["connecting"]);
    EXPECT_EQ(connecting, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(status["accounts"][3]["connected"], false);
    // The row's keys in the record's order.
    std::vector<std::string> keys;
    const auto ordered = nlohmann::ordered_json::parse(*call("list_accounts"));
    for (const auto& [k, v] : ordered[0].items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"tenant_id", "company_uuid", "company_name", "device_id", "device_name",
                                        "connected_since", "last_seen_at", "connected", "connecting", "last_exit",
                                        "open_jobs", "lab_request_device_id", "last_daveziz_at", "last_transfer_at"}));
}

// The cloud refused a token refresh for good: the engine purged the account's tokens and kept its
// record, jobs and results. The account stays on the pages, needing a new activation.
TEST_F(Link, AnAccountWhoseTokensWerePurgedKeepsItsRowUntilLoggedOut) {
    bind("t1", "c1");
    bind("t2", "c2");
    bind("t3", "c3");
    state->link_status_map->set_connected("t1", true);
    // t2 in this run; t3 in an earlier run, so the map knows nothing of it.
    state->link_status_map->set_exit("t2", proxy_core::engine::LinkExit::ReonboardingRequired);
    ASSERT_TRUE(state->token_store->remove_binding("t2"));
    ASSERT_TRUE(state->token_store->remove_binding("t3"));
    state->engine_starting->store(true);

    const auto status = ok("get_link_status");
    EXPECT_EQ(status["paired"], true);
    ASSERT_EQ(status["accounts"].size(), 3u);
    for (const auto* id : {"t2", "t3"}) {
        const auto& row = status["accounts"][id == std::string("t2") ? 1 : 2];
        EXPECT_EQ(row["tenant_id"], id);
        EXPECT_EQ(row["last_exit"], "reonboarding_required") << row;
        EXPECT_EQ(row["connected"], false) << row;
        EXPECT_EQ(row["connecting"], false) << row;
    }
    EXPECT_EQ(status["accounts"][2]["company_uuid"], "c3");
    EXPECT_EQ(ok("list_accounts"), status["accounts"]);
    ASSERT_TRUE(proxy_core::queue::Queue::open(state->queue_path));  // the counters need a queue
    std::vector<std::string> counted;
    const auto counters = ok("get_overview_counters");
    for (const auto& a : counters["per_account"]) counted.push_back(a["tenant_id"]);
    EXPECT_EQ(counted, (std::vector<std::string>{"t1", "t2", "t3"})) << counters;

    // Logging it out removes it locally; there are no tokens to revoke at the cloud.
    ASSERT_TRUE(call("logout_account", {{"tenantId", "t3"}}));
    EXPECT_EQ(cloud.requests().size(), 0u);
    EXPECT_EQ(ok("list_accounts").size(), 2u);
    EXPECT_EQ(config().tenants.size(), 2u);
}

// A credential store that cannot be read shows nothing, not every account as needing activation.
TEST_F(Link, AnUnreadableCredentialStoreShowsNoRows) {
    bind("t1", "c1");
    credentials->set_locked(true);
    const auto status = ok("get_link_status");
    EXPECT_EQ(status["paired"], false);
    EXPECT_TRUE(status["accounts"].empty());
    credentials->set_locked(false);
    EXPECT_EQ(ok("get_link_status")["accounts"].size(), 1u);
}

// The polls answer from the bindings the program read or wrote; the credential store is asked again
// only after the program changed it.
TEST_F(Link, PollsAskTheCredentialStoreNothingWhileNothingChanged) {
    bind("t1", "c1");
    ASSERT_EQ(ok("get_link_status")["accounts"].size(), 1u);
    const auto before = credentials->calls();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ok("get_link_status")["accounts"].size(), 1u);
        ASSERT_EQ(ok("list_accounts").size(), 1u);
        ASSERT_TRUE(call("get_overview_counters"));
    }
    EXPECT_EQ(credentials->calls().get, before.get);
    bind("t2", "c2");
    EXPECT_EQ(ok("get_link_status")["accounts"].size(), 2u);
    ASSERT_TRUE(state->token_store->remove_binding("t1"));
    const auto rows = ok("list_accounts");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["tenant_id"], "t1");
    EXPECT_EQ(rows[0]["last_exit"], "reonboarding_required");
}

// The accounts keep their places from poll to poll, in the order they were activated, whatever
// happens to their tokens in between: purged (waiting for a new activation), given back by it (the
// binding then stands last in the store), and no record yet for a binding just made.
TEST_F(Link, AccountsKeepTheirOrderAcrossPollsWhateverTheirTokensDo) {
    bind("t1", "c1");
    bind("t2", "c2");
    bind("t3", "c3");
    const auto order = [&] {
        std::vector<std::string> ids;
        const auto status = ok("get_link_status");
        for (const auto& row : status["accounts"]) ids.push_back(row["tenant_id"]);
        return ids;
    };
    const std::vector<std::string> activated{"t1", "t2", "t3"};
    EXPECT_EQ(order(), activated);
    ASSERT_TRUE(state->token_store->remove_binding("t1"));
    EXPECT_EQ(order(), activated) << "tokens purged";
    ASSERT_TRUE(state->token_store->upsert_binding(
        "t1", proxy_core::records::TokenSet{"access", "refresh", 4'000'000'000, std::nullopt}));
    EXPECT_EQ(order(), activated) << "activated again";
    ASSERT_TRUE(state->token_store->upsert_binding(
        "t0", proxy_core::records::TokenSet{"access", "refresh", 4'000'000'000, std::nullopt}));
    EXPECT_EQ(order(), (std::vector<std::string>{"t1", "t2", "t3", "t0"})) << "a binding without its record yet";
}

TEST_F(Link, UnreadableConfigKeepsRowsWithoutDetails) {
    bind("t1", "c1");
    test_support::write_file(config_path(), "short");
    const auto rows = ok("list_accounts");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["tenant_id"], "t1");
    EXPECT_EQ(rows[0]["company_uuid"], nullptr);
}

// The polled status answers from the configuration store's copy, but a config.bin replaced
// underneath by another writer (here with a file of the same size) is read again.
TEST_F(Link, TheStatusReadsAConfigurationReplacedUnderneathAgain) {
    bind("t1", "c1");
    EXPECT_EQ(ok("get_link_status")["accounts"][0]["company_uuid"], "c1");
    proxy_core::config_store::ConfigStore other(
        config_path(), std::make_unique<proxy_core::config_store::KeyringKeySource>(credentials));
    auto file = proxy_core::config_store::read_file(other);
    ASSERT_TRUE(file) << file.error().display();
    file->tenants.at(0).company_uuid = "c2";
    const auto size = std::filesystem::file_size(config_path());
    ASSERT_TRUE(proxy_core::config_store::write_file(other, *file));
    ASSERT_EQ(std::filesystem::file_size(config_path()), size);
    EXPECT_EQ(ok("get_link_status")["accounts"][0]["company_uuid"], "c2");
    EXPECT_EQ(ok("list_accounts")[0]["company_uuid"], "c2");
}

TEST_F(Link, AFailedRestartIsRecordedAndNeverFailsTheChange) {
    bind("t1", "c1");
    ASSERT_TRUE(call("reconnect_account", {{"tenantId", "t1"}}));
    engines().fail_with = "Queue-DB konnte nicht geöffnet werden: kaputt";
    ASSERT_TRUE(call("set_lab_request_target", {{"tenantId", "t1"}, {"deviceId", nullptr}}));
    const auto last = state->event_log_handle->recent(1).front();
    EXPECT_EQ(last.code, "engine_restart_failed");
    EXPECT_EQ(last.level, proxy_core::event_log::EventLevel::Error);
    EXPECT_EQ(last.message, "Engine-Start fehlgeschlagen: Queue-DB konnte nicht geöffnet werden: kaputt");
    // The old engine was stopped before the failed start; none runs now.
    EXPECT_FALSE(state->engine_slot->running());
    EXPECT_EQ(live_engines(), 0);
    EXPECT_FALSE(state->engine_starting->load());
}

TEST_F(Link, UnknownConnectorKindsAreSkippedWithAnActivityEach) {
    bind("t1");
    ASSERT_TRUE(proxy_core::config_store::update(*state->config_handle, [](proxy_core::records::ConfigFile& f) {
        f.devices.push_back({.id = "a", .name = "A", .connector = "xyz", .values = {}, .shared_with = {}});
        f.devices.push_back({.id = "b", .name = "B", .connector = "abc", .values = {}, .shared_with = {}});
    }));
    ASSERT_TRUE(call("reconnect_account", {{"tenantId", "t1"}}));
    const auto events = state->event_log_handle->recent(500);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].message, "Gerät a übersprungen — Davezizor \"xyz\" ist nicht verfügbar");
    EXPECT_EQ(events[1].message, "Gerät b übersprungen — Davezizor \"abc\" ist nicht verfügbar");
    EXPECT_EQ(events[2].code, "engine_started");
    EXPECT_TRUE(engines().devices_per_start.back().empty());
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
