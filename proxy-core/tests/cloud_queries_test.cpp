/*
 * Runs the cloud queries (`me`, customer lookup, customer search, logout) against a scripted fake
 * server and checks both the result and the requests that reached it. The low-level calls take a
 * base address, an HTTP client and a bare access token, so a 401 comes straight back to the
 * caller. The calls built on a client object may renew the token first or after a 401, and then
 * repeat the request with the new one. Answers must be scripted before the call that uses them,
 * and the recorded requests are read afterwards. The expected German error texts are part of the
 * contract checked here.
 */
#include "proxy_core/cloud/queries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/async_runtime.hpp"
#include "support/cloud_account.hpp"

namespace {

using namespace proxy_core::cloud;
using cloud_test::Account;
using fake_cloud::Answer;
using fake_cloud::kTokenPath;
using fake_cloud::resource_path;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds the bare payload without the `data` envelope. `Answer::data(kMe)` is the readable form,
// while sending `kMe` itself as the body makes the "not an envelope" cases.
const nlohmann::json kMe = {{"company", {{"uuid", "c-1"}, {"name", "Praxis"}}},
                            {"device", {{"id", 7}, {"name", "PC"}}},
                            {"connected_since", 1},
                            {"last_seen_at", 2}};
const nlohmann::json kCustomer = {{"id", "k1"}, {"record_url", "https://c/k1"}, {"last_name", "Müller"}};

class CloudQueriesTest : public ::testing::Test {
protected:
    Account account;
    // Initialised from `account`, so it must stay declared below it. The added slash means calls
    // made through the fixture also depend on the slash joining checked in
    // `UrlsJoinBaseAndPathWithOneSlash`.
    const std::string base = account.cloud.base_url() + "/";

    // Scripts one answer and fetches with a fixed token. No refresh can happen on this path, so
    // the error seen is the class of that single answer.
    std::expected<proxy_core::records::MeResponse, RefreshError> me(Answer answer) {
        account.cloud.script("GET", resource_path("me"), {std::move(answer)});
        return async_test::run(fetch_me(base, *account.http, "acc"));
    }
};

TEST(CloudResource, UrlsJoinBaseAndPathWithOneSlash) {
    EXPECT_EQ(resource_url("https://c.de/", "me"), "https://c.de/api/oauth/v2/resource/daveziz/me");
    EXPECT_EQ(resource_url("https://c.de///", "//jobs/1/status"),
              "https://c.de/api/oauth/v2/resource/daveziz/jobs/1/status");
    // Non-ASCII text in the base must pass through as it is, without percent encoding.
    EXPECT_EQ(resource_url("https://c.de/ä", "me"), "https://c.de/ä/api/oauth/v2/resource/daveziz/me");
    EXPECT_EQ(http_client(), http_client());
}

// Every class of answer a resource call can get, through `me`.
TEST_F(CloudQueriesTest, StatusAndBodyOfTheAnswerDecideItsClass) {
    const nlohmann::json revoked = {{"error", "client_revoked"}};
    // A 401 must be classed from its status alone. If the body were read first, this answer would
    // end as "Antwort nicht lesbar", like the endless 200 below, and no caller would know to
    // refresh.
    Answer endless_401 = Answer::endless_body();
    endless_401.status = 401;
    struct Case {
        const char* name;
        Answer answer;
        // The kind is compared in each failing case, but the text only when `text_prefix` is
        // empty. `transient("")` next to a prefix therefore stands for the kind alone.
        std::optional<RefreshError> error;  // none: the answer was read
        std::string text_prefix;            // Transient: how its text begins
    };
    // The rows mark the borders: 200 and 299 are read, 300 is already an error. A 204 has no JSON
    // to parse and so fails like `<html>`. The status comes before the body, so a revoked body
    // under 401 is still Unauthorized. Under 403 the body must be complete JSON whose `error` is
    // exactly `client_revoked`: trailing blanks are fine, but a trailing `x`, another letter case
    // or a bare word leaves a transient "HTTP 403".
    const std::vector<Case> cases = {
        {"200", Answer::data(kMe), std::nullopt, ""},
        {"299", Answer::json(299, {{"data", kMe}}), std::nullopt, ""},
        {"204 without body", Answer::text(204, ""), RefreshError::transient(""),
         "Antwort nicht parsebar (Zeile 1, Spalte "},
        {"data null", Answer::json(200, {{"data", nullptr}}), RefreshError::transient(""),
         "Antwort nicht parsebar (Zeile 1, Spalte "},
        {"not json", Answer::text(200, "<html>"), RefreshError::transient(""),
         "Antwort nicht parsebar (Zeile 1, Spalte "},
        {"endless body", Answer::endless_body(), RefreshError::transient(""), "Antwort nicht lesbar: "},
        {"300", Answer::text(300, ""), RefreshError::transient("HTTP 300"), ""},
        {"500", Answer::text(500, "x"), RefreshError::transient("HTTP 500"), ""},
        {"401 with the revoked body", Answer::json(401, revoked), RefreshError::Unauthorized, ""},
        {"401 with a body that never ends", endless_401, RefreshError::Unauthorized, ""},
        {"403 revoked", Answer::json(403, revoked), RefreshError::Revoked, ""},
        {"403 revoked and blanks",
         Answer::text(403, R"({"error":"client_revoked"} )"
                           "\n"),
         RefreshError::Revoked, ""},
        {"403 other case", Answer::oauth_error(403, "Client_Revoked"), RefreshError::transient("HTTP 403"), ""},
        {"403 other code", Answer::oauth_error(403, "forbidden"), RefreshError::transient("HTTP 403"), ""},
        {"403 error not a text", Answer::json(403, {{"error", 1}}), RefreshError::transient("HTTP 403"), ""},
        {"403 empty", Answer::text(403, ""), RefreshError::transient("HTTP 403"), ""},
        {"403 not json", Answer::text(403, "client_revoked"), RefreshError::transient("HTTP 403"), ""},
        {"403 revoked and more", Answer::text(403, R"({"error":"client_revoked"}x)"),
         RefreshError::transient("HTTP 403"), ""},
        {"dropped", Answer::drop(), RefreshError::transient(""), "Netzwerkfehler: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = me(c.answer);
        if (!c.error) {
            // ASSERT leaves the whole test function, so a failure here also skips the remaining
            // cases. It is needed because the next lines dereference `got`.
            ASSERT_TRUE(got.has_value()) << got.error().debug_string();
            EXPECT_EQ(got->identity.company->uuid, "c-1");
            EXPECT_EQ(got->last_seen_at, 2);
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), c.error->kind());
        if (!c.text_prefix.empty()) {
            EXPECT_THAT(got.error().text(), StartsWith(c.text_prefix));
        } else {
            EXPECT_EQ(got.error().text(), c.error->text());
        }
    }
    // The log covers all the cases above. The first entry is enough to show that the call adds the
    // `Bearer ` prefix itself and sends no query.
    const auto seen = account.cloud.requests_to("GET", resource_path("me"));
    EXPECT_EQ(seen.at(0).header("Authorization"), "Bearer acc");
    EXPECT_EQ(seen.at(0).query, "");
}

TEST_F(CloudQueriesTest, LookupSendsOnlyTheGivenNumbersAndTells404Apart) {
    const std::string path = resource_path("customers/lookup");
    // The four answers are used up in this order, one per lookup, so the `lookup` calls below must
    // keep the same order. The 404 carries a filled `data` on purpose: its body must not turn it
    // into a hit.
    account.cloud.script("GET", path,
                         {Answer::data({{"customer", kCustomer}, {"matched_by", "customer_number"}}),
                          Answer::data({{"customer", nullptr}, {"reason", "ambiguous"}}),
                          Answer::json(404, {{"data", kMe}}), Answer::oauth_error(403, "client_revoked")});
    auto lookup = [&](std::optional<std::string> number, std::optional<std::string> social) {
        return async_test::run(customer_lookup(number, social, base, *account.http, "acc"));
    };
    auto found = lookup("4711", "12 345/6");
    // Two layers are checked: the outer one says the call did not fail, the inner one that it was
    // not a 404. An ambiguous match passes both and has an empty `customer` plus a `reason`.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->customer->last_name, "Müller");
    auto without = lookup(std::nullopt, "12 345/6");
    ASSERT_TRUE(without && *without);
    EXPECT_EQ((*without)->customer, std::nullopt);
    EXPECT_EQ((*without)->reason, "ambiguous");
    // Without either number the request is still sent, with an empty query. The 404 is a
    // successful result holding nothing, not an error.
    auto not_found = lookup(std::nullopt, std::nullopt);
    ASSERT_TRUE(not_found.has_value());
    EXPECT_EQ(*not_found, std::nullopt);
    EXPECT_EQ(lookup("1", std::nullopt).error(), RefreshError::Revoked);

    const auto seen = account.cloud.requests_to("GET", path);
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(seen.size(), 4u);
    // A missing number drops its key as well instead of sending an empty value. Values are
    // form-encoded: in `12 345/6` the blank becomes `+` and the slash `%2F`.
    EXPECT_EQ(seen[0].query, "customer_number=4711&social_number=12+345%2F6");
    EXPECT_EQ(seen[1].query, "social_number=12+345%2F6");
    EXPECT_EQ(seen[2].query, "");
    EXPECT_EQ(seen[3].query, "customer_number=1");

    // No error text carries what the query held.
    account.cloud.script("GET", path, {Answer::drop()});
    auto dropped = lookup("4711", "SOZ-987654");
    ASSERT_FALSE(dropped.has_value());
    EXPECT_THAT(dropped.error().text(), StartsWith("Netzwerkfehler: "));
    // Looks for the digits alone, so the number would be found even if its `SOZ-` prefix were
    // encoded or cut off.
    EXPECT_THAT(dropped.error().text(), Not(HasSubstr("987654")));
    EXPECT_THAT(dropped.error().text(), Not(HasSubstr("4711")));
}

TEST_F(CloudQueriesTest, SearchCountsCharactersAndSendsTheTextUnchanged) {
    const std::string path = resource_path("customers/search");
    account.cloud.script("GET", path, {Answer::data(nlohmann::json::array({kCustomer, kCustomer}))});
    auto search = [&](const std::string& q) { return async_test::run(customer_search(base, "acc", q, *account.http)); };
    // Text under three characters gives an empty success, not an error.
    EXPECT_TRUE(search("ab")->empty());
    EXPECT_TRUE(search("ä")->empty());
    // Must run before the longer searches, since it proves that the short texts never reached the
    // server.
    EXPECT_EQ(account.cloud.count("GET", path), 0u);
    EXPECT_EQ(search("abc")->size(), 2u);
    // Three characters in six UTF-8 bytes; the query below shows each byte escaped, `ä` as
    // `%C3%A4`. The single scripted answer serves this search and its neighbours alike.
    EXPECT_EQ(search("äöü")->size(), 2u);
    // Blanks count as characters and are not trimmed, so three of them are enough and go out as
    // `+++`.
    EXPECT_EQ(search("   ")->size(), 2u);
    const auto seen = account.cloud.requests_to("GET", path);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].query, "q=abc");
    EXPECT_EQ(seen[1].query, "q=%C3%A4%C3%B6%C3%BC");
    EXPECT_EQ(seen[2].query, "q=+++");

    // A customer with only an `id` must fail the whole search instead of yielding a partial entry.
    account.cloud.script("GET", path, {Answer::json(200, {{"data", {{{"id", "k"}}}}})});
    EXPECT_THAT(search("abc").error().text(), StartsWith("Antwort nicht parsebar"));
}

TEST_F(CloudQueriesTest, FetchMeWithRefreshRetriesOnceAfterA401) {
    struct Case {
        const char* name;
        std::vector<Answer> me;
        std::vector<Answer> token;
        bool answered;
        // Tells a retry from a plain failure: 2 means that a 401 was followed by a successful
        // refresh, 1 that the first answer or a refused refresh ended the call.
        std::size_t me_requests;
    };
    const std::vector<Case> cases = {
        {"200", {Answer::data(kMe)}, {}, true, 1},
        {"401 then 200",
         {Answer::text(401, ""), Answer::data(kMe)},
         {Answer::json(200, Account::renewal("neu"))},
         true,
         2},
        {"401, refresh, then 500",
         {Answer::text(401, ""), Answer::text(500, "")},
         {Answer::json(200, Account::renewal("neu"))},
         false,
         2},
        {"401, refresh refused", {Answer::text(401, "")}, {Answer::oauth_error(400, "invalid_grant")}, false, 1},
        {"revoked", {Answer::oauth_error(403, "client_revoked")}, {}, false, 1},
        {"not an envelope", {Answer::json(200, kMe)}, {}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh account per case starts the request counts at zero and keeps a token renewed in
        // one case out of the next.
        Account a;
        a.cloud.script("GET", resource_path("me"), c.me);
        a.cloud.script("POST", kTokenPath, c.token);
        // A lifetime of 3600 is long enough that no refresh comes before the first request, so the
        // 401 is what triggers it.
        auto client = a.client(a.tokens("alt", 3600));
        auto got = async_test::run(fetch_me_with_refresh(*client));
        EXPECT_EQ(got.has_value(), c.answered);
        EXPECT_EQ(a.cloud.count("GET", resource_path("me")), c.me_requests);
        if (c.me_requests == 2) {
            EXPECT_EQ(a.cloud.requests_to("GET", resource_path("me"))[1].header("Authorization"), "Bearer acc-neu");
        }
    }
}

// An activation asks `me` again after a passing failure and gives up only on a final one: the
// checked call tells them apart.
TEST_F(CloudQueriesTest, FetchMeCheckedTellsAFinalRefusalFromAPassingFailure) {
    struct Case {
        const char* name;
        std::vector<Answer> me;
        std::vector<Answer> token;
        // With -1 the token has already expired and the refresh comes first. Those rows script a
        // good `me` answer that must not rescue the call: the refresh result decides.
        std::int64_t expires_in;
        // A 401 is not final in itself. A refresh refused with `invalid_grant` makes it Final, an
        // unreachable one (503) Passing. After a successful refresh the second answer counts, so a
        // revoked 403 is Final and a 500 Passing.
        std::optional<MeFailure> failure;  // none: answered
    };
    const std::vector<Case> cases = {
        {"200", {Answer::data(kMe)}, {}, 3600, std::nullopt},
        {"503", {Answer::text(503, "")}, {}, 3600, MeFailure::Passing},
        {"not an envelope", {Answer::json(200, kMe)}, {}, 3600, MeFailure::Passing},
        {"revoked", {Answer::oauth_error(403, "client_revoked")}, {}, 3600, MeFailure::Final},
        {"401, refresh refused",
         {Answer::text(401, "")},
         {Answer::oauth_error(400, "invalid_grant")},
         3600,
         MeFailure::Final},
        {"401, refresh unreachable", {Answer::text(401, "")}, {Answer::text(503, "")}, 3600, MeFailure::Passing},
        {"401, refresh, then revoked",
         {Answer::text(401, ""), Answer::oauth_error(403, "client_revoked")},
         {Answer::json(200, Account::renewal("neu"))},
         3600,
         MeFailure::Final},
        {"401, refresh, then 500",
         {Answer::text(401, ""), Answer::text(500, "")},
         {Answer::json(200, Account::renewal("neu"))},
         3600,
         MeFailure::Passing},
        {"expired, refresh refused",
         {Answer::data(kMe)},
         {Answer::oauth_error(400, "invalid_grant")},
         -1,
         MeFailure::Final},
        {"expired, refresh unreachable", {Answer::data(kMe)}, {Answer::text(503, "")}, -1, MeFailure::Passing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Account a;
        a.cloud.script("GET", resource_path("me"), c.me);
        a.cloud.script("POST", kTokenPath, c.token);
        auto client = a.client(a.tokens("alt", c.expires_in));
        auto got = async_test::run(fetch_me_checked(*client));
        if (!c.failure) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->identity.company->uuid, "c-1");
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.failure);
        }
    }
}

TEST_F(CloudQueriesTest, ServerLogoutOutcomes) {
    struct Case {
        const char* name;
        std::vector<Answer> logout;
        std::vector<Answer> token;
        std::int64_t expires_in;
        std::optional<CloudAccessError> error;  // none: success
        // Expected requests to the logout and token paths. They expose a needless refresh or a
        // missing retry that the result alone would hide.
        std::size_t logouts, refreshes;
    };
    const auto unreachable = [](std::string t) { return CloudAccessError::unreachable(std::move(t)); };
    // A redirect is the logout's failure, never a success borrowed from where it points.
    fake_cloud::FakeCloud elsewhere;
    // Both methods answer 200 because a client following 301, 302 or 303 may switch from POST to
    // GET, while 307 and 308 keep POST. Either way, a followed redirect would show up as a false
    // success.
    elsewhere.script("POST", resource_path("logout"), {Answer::text(200, "")});
    elsewhere.script("GET", resource_path("logout"), {Answer::text(200, "")});
    // A revoked 403 counts as success, since the access is already gone; another 403 does not. In
    // "401 twice" the one scripted 401 answers both attempts, and there is no third. With 30 left,
    // a refresh is tried first, but its failure is tolerated because the old token still works.
    // With -1 nothing is sent, although the scripted logout would have answered 200.
    std::vector<Case> cases = {
        {"204", {Answer::text(204, "")}, {}, 3600, std::nullopt, 1, 0},
        {"403 revoked", {Answer::oauth_error(403, "client_revoked")}, {}, 3600, std::nullopt, 1, 0},
        {"403 for another reason", {Answer::oauth_error(403, "forbidden")}, {}, 3600, unreachable("HTTP 403"), 1, 0},
        {"401 then 200",
         {Answer::text(401, ""), Answer::text(200, "")},
         {Answer::json(200, Account::renewal("neu"))},
         3600,
         std::nullopt,
         2,
         1},
        {"401 twice",
         {Answer::text(401, "")},
         {Answer::json(200, Account::renewal("neu"))},
         3600,
         unreachable("HTTP 401"),
         2,
         1},
        {"401, refresh refused",
         {Answer::text(401, "")},
         {Answer::oauth_error(400, "invalid_grant")},
         3600,
         CloudAccessError::no_valid_token(),
         1,
         1},
        {"500", {Answer::text(500, "")}, {}, 3600, unreachable("HTTP 500"), 1, 0},
        {"expiring, refresh fails, old token still valid",
         {Answer::text(200, "")},
         {Answer::text(503, "")},
         30,
         std::nullopt,
         1,
         1},
        {"expired, refresh fails",
         {Answer::text(200, "")},
         {Answer::text(503, "")},
         -1,
         unreachable("Refresh fehlgeschlagen"),
         0,
         1},
    };
    // The HTTP client refuses a redirect to another server and names it.
    const std::string refused = "Netzwerkfehler: Weiterleitung zu einem anderen Server abgelehnt: 127.0.0.1:" +
                                std::to_string(elsewhere.port());
    // Each redirect status must end after one logout request, with no retry and no refresh.
    for (const int status : {301, 302, 303, 307, 308}) {
        cases.push_back({"redirected",
                         {Answer::redirect(status, elsewhere.base_url() + resource_path("logout"))},
                         {},
                         3600,
                         unreachable(refused),
                         1,
                         0});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Account a;
        a.cloud.script("POST", resource_path("logout"), c.logout);
        a.cloud.script("POST", kTokenPath, c.token);
        auto client = a.client(a.tokens("alt", c.expires_in));
        auto got = async_test::run(server_logout(*client));
        // The message asks for the error only when there is one, because the check can also fail
        // on an unexpected success.
        ASSERT_EQ(got.has_value(), !c.error) << (got ? "" : got.error().debug_string());
        if (c.error) {
            EXPECT_EQ(got.error().kind(), c.error->kind());
            // A prefix is enough where the text may go on with details, as after "Refresh
            // fehlgeschlagen". Status texts such as "HTTP 500" are compared in full below.
            EXPECT_THAT(got.error().text(), StartsWith(c.error->text()));
            if (c.error->text().starts_with("HTTP")) {
                EXPECT_EQ(got.error().text(), c.error->text());
            }
        }
        const auto logouts = a.cloud.requests_to("POST", resource_path("logout"));
        EXPECT_EQ(logouts.size(), c.logouts);
        EXPECT_EQ(a.cloud.count("POST", kTokenPath), c.refreshes);
        // The expired case sends no logout, so there may be no first entry to look at. Where there
        // is one, it carries the old token, even after a failed early refresh.
        if (!logouts.empty()) {
            EXPECT_EQ(logouts[0].header("Authorization"), "Bearer acc-alt");
            EXPECT_EQ(logouts[0].body, "");
        }
        if (logouts.size() == 2) {
            EXPECT_EQ(logouts[1].header("Authorization"), "Bearer acc-neu");
            // The renewed token must also be stored, even when the second logout fails as in "401
            // twice".
            EXPECT_EQ(a.stored()->access_token, "acc-neu");
        }
    }

    Account a;  // no cloud behind the address
    std::string gone_base;
    {
        // The server lives only in this block. Once it is destroyed nothing listens on its port,
        // while `gone_base` keeps the address.
        fake_cloud::FakeCloud gone;
        gone_base = gone.base_url();
    }
    auto reply = async_test::run(logout_request(gone_base, *a.http, "acc"));
    EXPECT_EQ(reply.kind, LogoutReply::Failure);
    EXPECT_EQ(reply.text,
              "Netzwerkfehler: Server " + gone_base.substr(std::string("http://").size()) + " nicht erreichbar");
    // Checked after all the redirect cases: the other server must not have been contacted at all,
    // whatever the reported error says.
    EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
