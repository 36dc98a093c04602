/*
 * Checks how a cloud client obtains an access token, either ahead of expiry or after a 401,
 * against a scripted token endpoint, a keyring and a settable clock. A test scripts the endpoint's
 * answers first, builds a client from a token set with a name suffix ("alt" stands for acc-alt and
 * ref-alt), then calls one of the two refresh functions. The outcome is read in three places: the
 * value returned, the requests that reached the token path, and the set left in the store. Two
 * clients built on one account share that store, which is how one sees the other's rotation.
 */
#include "proxy_core/cloud/cloud_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "proxy_core/async/task.hpp"
#include "support/async_runtime.hpp"
#include "support/cloud_account.hpp"

namespace {

using namespace proxy_core::cloud;
using cloud_test::Account;
using fake_cloud::Answer;
using fake_cloud::kTokenPath;
using Op = proxy_core::platform::MemoryCredentialStore::Operation;

using Access = std::expected<std::string, CloudAccessError>;

// Runs the coroutine to its end on the test thread, so a test can compare the result directly.
// Concurrent callers need a Runtime and spawn instead.
Access proactive(CloudClient& c) { return async_test::run(refresh_if_skewed(c)); }
Access reactive(CloudClient& c) { return async_test::run(refresh_after_401(c)); }

class CloudClientTest : public ::testing::Test {
protected:
    Account account;
    std::size_t refreshes() const { return account.cloud.count("POST", kTokenPath); }
    // Cuts the value out of the form body of the i-th token request; 14 is the length of
    // "refresh_token=". When the value is the last field, find gives npos and substr clips at the
    // end of the body. The text is returned as sent, without percent-decoding.
    std::string sent_refresh_token(std::size_t i) const {
        const std::string body = account.cloud.requests_to("POST", kTokenPath).at(i).body;
        const auto start = body.find("refresh_token=") + 14;
        return body.substr(start, body.find('&', start) - start);
    }
};

// Only more than 60 s left skips the refresh; a passing failure leaves the old token in use while it
// is still valid.
TEST_F(CloudClientTest, ProactiveRefreshByRemainingTime) {
    struct Case {
        std::int64_t expires_in;
        Answer answer;
        Access expected;
        std::size_t requests;
    };
    // The first two rows pin the boundary: 61 s left sends nothing, 60 s refreshes. With a 503, 30
    // s left still gives acc-alt, while 0 and -3600 have no valid token to fall back on.
    // invalid_grant is final, so its row fails although 30 s remain. The empty texts in the
    // expected errors are placeholders, because the loop compares kinds.
    const std::vector<Case> cases = {
        {61, Answer::json(200, Account::renewal("neu")), "acc-alt", 0},
        {60, Answer::json(200, Account::renewal("neu")), "acc-neu", 1},
        {30, Answer::text(503, "busy"), "acc-alt", 1},
        {0, Answer::text(503, "busy"), std::unexpected(CloudAccessError::unreachable("")), 1},
        {-3600, Answer::text(503, "busy"), std::unexpected(CloudAccessError::unreachable("")), 1},
        {30, Answer::oauth_error(400, "invalid_grant"), std::unexpected(CloudAccessError::no_valid_token()), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires_in);
        // A fresh account for each row hides the fixture's, so the request count and the stored
        // set start anew.
        Account a;
        a.cloud.script("POST", kTokenPath, {c.answer});
        auto client = a.client(a.tokens("alt", c.expires_in));
        auto got = proactive(*client);
        // ASSERT, because the branches below dereference either the value or the error of both
        // sides.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? *got : got.error().debug_string());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        } else {
            EXPECT_EQ(got.error().kind(), c.expected.error().kind());
            if (got.error() == CloudAccessError::Unreachable) {
                EXPECT_EQ(got.error().text(),
                          "Refresh fehlgeschlagen (HTTP 503) von " + a.cloud.base_url() + kTokenPath);
            }
        }
        EXPECT_EQ(a.cloud.count("POST", kTokenPath), c.requests);
        // Stored only when renewed.
        EXPECT_EQ(a.stored()->access_token, got && *got == "acc-neu" ? "acc-neu" : "acc-alt");
    }
}

// A 401 overrides the remaining time: the token has 3600 s left and is refreshed all the same. The
// chain is ref-eins, then ref-zwei, with ref-drei left in the store.
TEST_F(CloudClientTest, EveryCallAfterA401RefreshesWithTheLatestRefreshToken) {
    account.cloud.script("POST", kTokenPath,
                         {Answer::json(200, Account::renewal("zwei")), Answer::json(200, Account::renewal("drei"))});
    auto client = account.client(account.tokens("eins", 3600));
    EXPECT_EQ(reactive(*client), "acc-zwei");
    EXPECT_EQ(reactive(*client), "acc-drei");
    ASSERT_EQ(refreshes(), 2u);
    EXPECT_EQ(sent_refresh_token(0), "ref-eins");
    EXPECT_EQ(sent_refresh_token(1), "ref-zwei");
    EXPECT_EQ(account.stored()->refresh_token, "ref-drei");

    // The new script replaces the used one. A dropped connection has no HTTP status, so the text
    // is the network form and not "Refresh fehlgeschlagen (HTTP ...)".
    account.cloud.script("POST", kTokenPath, {Answer::drop()});
    auto failed = reactive(*client);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CloudAccessError::Unreachable);
    EXPECT_TRUE(failed.error().text().starts_with("Netzwerkfehler: ")) << failed.error().text();
}

TEST_F(CloudClientTest, ATokenSetWithoutDeviceClientIdIsNoValidTokenWithoutARequest) {
    auto t = account.tokens("alt", 3600);
    t.device_client_id.reset();
    auto client = account.client(t);
    EXPECT_EQ(proactive(*client), "acc-alt");
    EXPECT_EQ(reactive(*client).error(), CloudAccessError::NoValidToken);
    // 3600 - 30 s later only 30 s are left, which is below the 60 s threshold. The first proactive
    // call needed no refresh and so succeeded without the device client id; this one needs it and
    // fails before any request.
    account.now->fetch_add(3600 - 30);
    EXPECT_EQ(proactive(*client).error(), CloudAccessError::NoValidToken);
    EXPECT_EQ(refreshes(), 0u);
}

TEST_F(CloudClientTest, ARenewalTheKeyringRefusesIsStillUsed) {
    account.cloud.script("POST", kTokenPath, {Answer::json(200, Account::renewal("neu"))});
    auto client = account.client(account.tokens("alt", 10));
    // Set up after the client is built, so the old set is already in the keyring and only the
    // renewal is refused.
    account.keyring->fail(Op::Set, proxy_core::platform::CredentialError::access_denied("nein"));
    EXPECT_EQ(proactive(*client), "acc-neu");
    EXPECT_EQ(proactive(*client), "acc-neu");  // in memory now, nothing to refresh
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(account.stored()->access_token, "acc-alt");
}

// A logout removes the binding while a refresh may still be on its way; its renewal must not bring
// the logged-out account back into the keyring.
TEST_F(CloudClientTest, ARenewalAfterTheBindingWasRemovedIsNotStored) {
    account.cloud.script("POST", kTokenPath, {Answer::json(200, Account::renewal("neu"))});
    auto client = account.client(account.tokens("alt", 3600));
    // The binding goes before the refresh starts, which fixes the order a racing logout would
    // leave to chance. The caller still receives the renewed token; just the write to the keyring
    // is dropped.
    ASSERT_TRUE(account.store->remove_binding(cloud_test::kTenant).has_value());
    EXPECT_EQ(reactive(*client), "acc-neu");
    EXPECT_EQ(refreshes(), 1u);
    auto bindings = account.store->read_bindings();
    ASSERT_TRUE(bindings.has_value());
    EXPECT_TRUE(bindings->empty());
}

TEST_F(CloudClientTest, TwoConcurrentCallersOnAnExpiringTokenCauseExactlyOneRefresh) {
    async_test::Runtime rt;
    // The held answer keeps the first refresh open until release, so the second caller can arrive
    // while it is under way. If it arrives later, it finds the renewed token; either way one
    // request is allowed.
    account.cloud.script("POST", kTokenPath, {std::move(Answer::json(200, Account::renewal("neu"))).hold()});
    auto client = account.client(account.tokens("alt", 5));
    std::vector<proxy_core::async::TaskHandle<Access>> callers;
    for (int i = 0; i < 2; ++i) {
        // The client is passed as a parameter, not captured: parameters are copied into the
        // coroutine frame, while captures die with the temporary lambda before the coroutine has
        // run.
        callers.push_back(
            proxy_core::async::spawn(rt.executor(), [](std::shared_ptr<CloudClient> c) -> asio::awaitable<Access> {
                co_return co_await refresh_if_skewed(*c);
            }(client)));
    }
    ASSERT_TRUE(account.cloud.wait_for("POST", kTokenPath, 1));
    account.cloud.release();
    for (auto& c : callers) {
        ASSERT_TRUE(c.join_blocking(async_test::kPatience));
        EXPECT_EQ(c.take_value(), Access("acc-neu"));
    }
    EXPECT_EQ(refreshes(), 1u);
}

// Another holder of the account (a command's own client) rotated the tokens: this client takes the
// stored set instead of sending its spent refresh token.
TEST_F(CloudClientTest, TokensRotatedByAnotherHolderAreTakenFromTheStoreBeforeRefreshing) {
    // The answers go out in request order: b1 to the command client, a2 to the engine client.
    account.cloud.script("POST", kTokenPath,
                         {Answer::json(200, Account::renewal("b1")), Answer::json(200, Account::renewal("a2"))});
    auto engine_client = account.client(account.tokens("alt", 30));
    auto command_client = account.client(account.tokens("alt", 30));
    EXPECT_EQ(reactive(*command_client), "acc-b1");

    // Proactively: the stored set has time enough, so nothing is sent.
    EXPECT_EQ(proactive(*engine_client), "acc-b1");
    EXPECT_EQ(refreshes(), 1u);
    // After a 401 a refresh goes out, with the rotated refresh token.
    EXPECT_EQ(reactive(*engine_client), "acc-a2");
    ASSERT_EQ(refreshes(), 2u);
    EXPECT_EQ(sent_refresh_token(1), "ref-b1");
}

// The caller gives up while the refresh is under way: it ends at once, the tokens in memory stay,
// the renewal that arrives is stored, and the next refresh starts from it.
TEST_F(CloudClientTest, AnAbandonedRefreshStillStoresItsRenewalForTheNextOne) {
    async_test::Runtime rt;
    account.cloud.script(
        "POST", kTokenPath,
        {std::move(Answer::json(200, Account::renewal("zwei"))).hold(), Answer::json(200, Account::renewal("drei"))});
    auto client = account.client(account.tokens("eins", 3600));
    auto task = proxy_core::async::spawn(rt.executor(), [](std::shared_ptr<CloudClient> c) -> asio::awaitable<Access> {
        co_return co_await refresh_after_401(*c);
    }(client));
    ASSERT_TRUE(account.cloud.wait_for("POST", kTokenPath, 1));
    // Aborted once the request is known to have arrived, so there is a renewal on its way that has
    // lost its caller.
    task.abort();
    ASSERT_TRUE(task.join_blocking(async_test::kPatience));
    EXPECT_EQ(async_test::run(client->current_tokens()).access_token, "acc-eins");
    account.cloud.release();
    // Polled, because the renewal is stored in the background after the release and no caller
    // waits for it.
    async_test::eventually([&] { return account.stored()->access_token == "acc-zwei"; });

    EXPECT_EQ(reactive(*client), "acc-drei");
    EXPECT_EQ(sent_refresh_token(1), "ref-zwei");
}

}  // namespace
