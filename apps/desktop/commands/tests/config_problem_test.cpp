// A data folder whose config.bin exists while its key is gone from the credential store (the keyring
// was reset, or the folder was copied to another computer), does not open it, or the file is
// damaged: the link status names the cause before any pairing, no device authorisation reaches the
// cloud, the log says so once, and the local reset leads to a fresh pairing.
#include "command_fixture.hpp"

#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/token_store/token_store.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

using fake_cloud::Answer;
namespace platform = proxy_core::platform;
namespace config_store = proxy_core::config_store;

constexpr std::string_view kKeyUser = config_store::kConfigKeyUser;

class UnreadableConfig : public CommandFixture {
protected:
    // A data folder written on another computer, or before the keyring was reset: config.bin with
    // an account, its key in a keyring this program does not see.
    void copied_data_folder() {
        const auto store = config_store::ConfigStore::with_keyring(config_path(), elsewhere);
        proxy_core::records::ConfigFile file = proxy_core::records::starting_config();
        file.tenants.push_back(proxy_core::records::TenantRecord{});
        file.tenants.back().tenant_id = "t-1";
        {
            std::lock_guard lock(store->write_lock());
            ASSERT_TRUE(config_store::write_file(*store, file));
        }
        proxy_core::token_store::TokenStore tokens(elsewhere);
        ASSERT_TRUE(tokens.upsert_binding("t-1", {.access_token = "a",
                                                  .refresh_token = "r",
                                                  .expires_at = 4'000'000'000,
                                                  .device_client_id = std::nullopt}));
    }

    // The keyring that holds the folder's key and tokens.
    std::shared_ptr<platform::MemoryCredentialStore> elsewhere = std::make_shared<platform::MemoryCredentialStore>();

    void script_pairing() {
        cloud.script("POST", fake_cloud::kDeviceAuthorizationPath,
                     {Answer::json(200, {{"device_code", "dc1"},
                                         {"user_code", "ABCD-EFGH"},
                                         {"verification_uri", "https://cloud.example/activate"},
                                         {"expires_in", 600},
                                         {"interval", 5}})});
        cloud.script("POST", fake_cloud::kTokenPath,
                     {Answer::json(200, {{"access_token", "at"}, {"refresh_token", "rt"}, {"expires_in", 3600}})});
        // An approval is done once the cloud has named the login's practice.
        cloud.script("GET", fake_cloud::resource_path("me"),
                     {Answer::data({{"company", {{"uuid", "c-1"}, {"name", "Praxis Nord"}}}})});
    }

    std::size_t authorisations_asked() { return cloud.count("POST", fake_cloud::kDeviceAuthorizationPath); }
};

TEST_F(UnreadableConfig, TheLinkStatusNamesTheCauseAndNoDeviceAuthorisationStarts) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string kind;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"the key is gone with the keyring", [this] { copied_data_folder(); }, "key",
         "Schlüsselfehler: Schlüssel fehlt für vorhandene Konfigurationsdatei"},
        {"the keyring holds another installation's key",
         [this] {
             copied_data_folder();
             credentials->put(platform::kCredentialService, kKeyUser, std::string(64, 'a'));
         },
         "key", "Kryptografie-Fehler: Entschlüsselung fehlgeschlagen: Authentifizierung fehlgeschlagen"},
        {"the file is damaged", [this] { test_support::write_file(config_path(), "short"); }, "file",
         "Ungültiges Dateiformat: Datei zu kurz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(config_path());
        (void)credentials->remove(platform::kCredentialService, kKeyUser);
        c.arrange();

        const auto status = ok("get_link_status");
        EXPECT_FALSE(status["paired"]);
        EXPECT_EQ(status["config_problem"], (nlohmann::json{{"kind", c.kind}, {"cause", c.cause}}));

        const std::string refused = fails("start_device_authorization");
        EXPECT_EQ(refused, "Die vorhandene Konfiguration kann nicht gelesen werden (" + c.cause +
                               "). Eine neue Verbindung ließe sich nicht speichern und wird deshalb nicht begonnen. "
                               "Bitte den Schlüsselbund wiederherstellen oder Velmor Daveziz zurücksetzen.");
        EXPECT_EQ(authorisations_asked(), 0u);
        // Nothing was made to stand in for the lost key, and the file is as it was.
        if (c.kind == "key" && c.cause.find("fehlt") != std::string::npos) {
            EXPECT_FALSE(credentials->peek(platform::kCredentialService, kKeyUser));
        }
        EXPECT_TRUE(std::filesystem::exists(config_path()));
    }
}

TEST_F(UnreadableConfig, TheResetFromThereLeadsToAFreshPairing) {
    copied_data_folder();
    ASSERT_EQ(ok("get_link_status")["config_problem"]["kind"], "key");
    EXPECT_TRUE(call("start_device_authorization").error().starts_with("Die vorhandene Konfiguration"));

    EXPECT_EQ(ok("reset_preview"), (nlohmann::json{{"open_jobs", 0}, {"pending_results", 0}}));
    EXPECT_EQ(ok("reset_all_local_data"), nullptr);
    const auto after = ok("get_link_status");
    EXPECT_FALSE(after["paired"]);
    EXPECT_EQ(after["config_problem"], nullptr);
    EXPECT_EQ(authorisations_asked(), 0u);

    script_pairing();
    ASSERT_TRUE(call("start_device_authorization"));
    EXPECT_EQ(ok("poll_activation"), (nlohmann::json{{"status", "approved"}}));
    const auto paired = ok("get_link_status");
    EXPECT_TRUE(paired["paired"]);
    EXPECT_EQ(paired["config_problem"], nullptr);
    ASSERT_EQ(config().tenants.size(), 1u);
    EXPECT_EQ(authorisations_asked(), 1u);
}

// The keyring comes back from a backup while the program runs: the accounts show again, without a
// restart and without a pairing.
TEST_F(UnreadableConfig, RestoringTheKeyringBringsTheAccountsBack) {
    copied_data_folder();
    ASSERT_EQ(ok("get_link_status")["config_problem"]["kind"], "key");
    for (const char* user : {"config-key", "token-set"}) {
        credentials->put(platform::kCredentialService, user, *elsewhere->peek(platform::kCredentialService, user));
    }
    const auto status = ok("get_link_status");
    EXPECT_EQ(status["config_problem"], nullptr);
    EXPECT_TRUE(status["paired"]);
    ASSERT_EQ(status["accounts"].size(), 1u);
    EXPECT_EQ(status["accounts"][0]["tenant_id"], "t-1");
    EXPECT_EQ(authorisations_asked(), 0u);
}

TEST_F(UnreadableConfig, TheLogNamesTheCauseOnceNotAtEveryPoll) {
    copied_data_folder();
    proxy_core::log::CaptureLogs logs;
    for (int poll = 0; poll < 4; ++poll) ok("get_link_status");
    (void)call("start_device_authorization");
    ok("list_accounts");
    std::vector<std::string> lines;
    for (const auto& e : logs.events()) {
        if (e.message.find("Konfigurationsdatei") != std::string::npos) lines.push_back(e.message);
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Konfigurationsdatei kann nicht gelesen werden: Schlüsselfehler: "
                                              "Schlüssel fehlt für vorhandene Konfigurationsdatei"});

    ASSERT_EQ(ok("reset_all_local_data"), nullptr);
    ok("get_link_status");
    ok("get_link_status");
    std::size_t again = 0;
    for (const auto& e : logs.events()) again += e.message == "Konfigurationsdatei ist wieder lesbar" ? 1 : 0;
    EXPECT_EQ(again, 1u);
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
