/*
 * Runs the device sign-in requests of an OAuth cloud against a scripted local server: asking for a
 * device code, polling for tokens and refreshing them. A test first scripts the server's next
 * answer, then runs one request to its end, then checks the outcome and, where it matters, what
 * the server received. The fixture holds one server and one HTTP client whose clock is fixed, so
 * expiry times can be compared exactly. The outcome kinds are checked together with their German
 * messages, because both are part of what callers get. The last tests need no scripted answer: one
 * covers a server that is gone, the other the address, excerpt, error code and id helpers.
 */
#include "proxy_core/device_auth/device_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/async_runtime.hpp"
#include "test_support/fake_cloud.hpp"

namespace {

using namespace proxy_core::device_auth;
using fake_cloud::Answer;
using fake_cloud::FakeCloud;
using fake_cloud::kDeviceAuthorizationPath;
using fake_cloud::kTokenPath;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t kNow = 1'700'000'000;

// Has no client_id on purpose: tests that need one add it through with_client, so both forms of
// the answer are covered.
const nlohmann::json kTokenAnswer = {{"access_token", "acc-2"}, {"refresh_token", "ref-2"}, {"expires_in", 3600}};

// Takes the JSON by value, so the shared kTokenAnswer stays as it is for the other tests.
nlohmann::json with_client(nlohmann::json j, const std::string& client) {
    j["client_id"] = client;
    return j;
}

class DeviceAuthTest : public ::testing::Test {
protected:
    FakeCloud cloud;
    // The clock stands still at kNow. An expires_in of 3600 must therefore give exactly
    // 1'700'003'600, however long the test takes.
    proxy_core::http::Client client{proxy_core::http::Settings{.clock = [] { return kNow; }}};
    // A trailing slash on the base is dropped before the path.
    std::string base() const { return cloud.base_url() + "//"; }
    // Built without the extra slashes of base(). Messages compared with it also show that the
    // slashes are gone from the address that was really used.
    std::string token_endpoint() const { return cloud.base_url() + kTokenPath; }

    // Scripts the answer before the poll runs, as the request goes out while run() is waiting for
    // the result.
    DevicePollOutcome poll(Answer answer) {
        cloud.script("POST", kTokenPath, {std::move(answer)});
        return async_test::run(poll_device_token(client, base(), "app-client", "dev-code"));
    }
    // The default tokens carry a device client id, which a refresh needs before it sends anything.
    // Tests pass their own set to change the refresh token or to leave the client id out.
    RefreshOutcome refresh(Answer answer, TokenSet tokens = {"acc-1", "ref-1", kNow, "dev-client"}) {
        cloud.script("POST", kTokenPath, {std::move(answer)});
        return async_test::run(token_refresh_request(client, base(), std::move(tokens)));
    }
};

TEST_F(DeviceAuthTest, TheThreeRequestsSendTheirExactFormsWithoutBearerAndWithATimeLimit) {
    cloud.script("POST", kDeviceAuthorizationPath,
                 {Answer::json(200, {{"device_code", "dc"},
                                     {"user_code", "ABCD-EFGH"},
                                     {"verification_uri", "https://cloud/device"},
                                     {"expires_in", 900},
                                     {"interval", 5}})});
    auto authorization = async_test::run(request_device_authorization(client, base(), "app client"));
    // Stops the test here on failure, since the next lines read the value of the expected.
    ASSERT_TRUE(authorization.has_value()) << authorization.error().display();
    EXPECT_EQ(authorization->user_code, "ABCD-EFGH");
    // The scripted answer leaves this field out, and a missing field must not make the whole
    // answer unreadable.
    EXPECT_EQ(authorization->verification_uri_complete, std::nullopt);
    (void)poll(Answer::oauth_error(400, "authorization_pending"));
    (void)refresh(Answer::json(200, kTokenAnswer), TokenSet{"acc-1", "ref/1+", kNow, "dev-client"});

    const auto seen = cloud.requests();
    // Must be an ASSERT: the indexes below rely on exactly three entries, in the order in which
    // the requests were made.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, kDeviceAuthorizationPath);
    // The space in "app client" arrives as "+", the form encoding of a space. Whole bodies are
    // compared, so the order of the fields counts too.
    EXPECT_EQ(seen[0].body, "client_id=app+client&client_secret=&scope=daveziz");
    EXPECT_EQ(seen[1].body,
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dev-code&client_id=app-"
              "client&client_secret=");
    // "ref/1+" has to arrive as "ref%2F1%2B". A bare "+" would be decoded as a space, and the
    // cloud would look for a different token.
    EXPECT_EQ(seen[2].body, "grant_type=refresh_token&refresh_token=ref%2F1%2B&client_id=dev-client&client_secret=");
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
    }
    // The time limit can't be seen on the server's side, so it is read from the request objects,
    // which are built here without being sent.
    EXPECT_EQ(device_authorization_request("b", "c").timeout, kOAuthTimeout);
    EXPECT_EQ(device_token_request("b", "c", "d").timeout, kOAuthTimeout);
    EXPECT_EQ(token_refresh_form("b", "c", "r").timeout, kOAuthTimeout);
}

// Each kind of failure has its own wording: an error status with an excerpt of the body, a 200
// that is not JSON, and a dropped connection. The excerpt is trimmed, so the blanks and the line
// break around the HTML don't show, and an empty body is replaced by a note.
TEST_F(DeviceAuthTest, DeviceAuthorizationFailures) {
    struct Case {
        Answer answer;
        std::string text;
    };
    const std::string url = cloud.base_url() + kDeviceAuthorizationPath;
    const std::vector<Case> cases = {
        {Answer::text(500, "  <html>Wartung</html>\n", "text/html"),
         "Server-Fehler (HTTP 500) von " + url + ": <html>Wartung</html>"},
        {Answer::text(400, ""), "Server-Fehler (HTTP 400) von " + url + ": (leere Antwort)"},
        {Answer::text(200, "kein json"), "Antwort von " + url + " konnte nicht gelesen werden"},
        {Answer::drop(), "Netzwerkfehler: "},
    };
    for (const auto& c : cases) {
        cloud.script("POST", kDeviceAuthorizationPath, {c.answer});
        auto r = async_test::run(request_device_authorization(client, base(), "app"));
        ASSERT_FALSE(r.has_value());
        // Compared as a prefix because the network case goes on with a cause that isn't fixed
        // here.
        EXPECT_THAT(r.error().display(), StartsWith(c.text));
    }
}

// The error code in the body decides the outcome, and it is matched exactly: "slow_down" is
// SlowDown, while "Slow_Down" is an unexpected error that is quoted in the message. A 200 without
// the token fields is an Error, not a Success with empty tokens.
TEST_F(DeviceAuthTest, PollOutcomes) {
    struct Case {
        Answer answer;
        DevicePollOutcome::Kind kind;
        std::string message;  // a prefix for Error
    };
    const std::vector<Case> cases = {
        {Answer::oauth_error(400, "authorization_pending"), DevicePollOutcome::Pending, ""},
        {Answer::oauth_error(400, "slow_down"), DevicePollOutcome::SlowDown, ""},
        {Answer::oauth_error(400, "expired_token"), DevicePollOutcome::ExpiredToken, ""},
        {Answer::oauth_error(403, "access_denied"), DevicePollOutcome::AccessDenied, ""},
        {Answer::oauth_error(400, "Slow_Down"), DevicePollOutcome::Error, "Unerwarteter OAuth-Fehler: Slow_Down"},
        {Answer::text(200, "{}"), DevicePollOutcome::Error, "Token-Antwort nicht parsebar"},
        {Answer::text(502, "<html>"), DevicePollOutcome::Error, "Fehler-Antwort nicht parsebar"},
        {Answer::cut_body(), DevicePollOutcome::Error, "Antwort unlesbar: "},
        {Answer::drop(), DevicePollOutcome::Error, "Netzwerkfehler: "},
    };
    for (const auto& c : cases) {
        // For the first four cases the message is empty, so the trace names nothing there; the
        // kind in the failed comparison tells them apart.
        SCOPED_TRACE(c.message);
        auto outcome = poll(c.answer);
        EXPECT_EQ(outcome.kind, c.kind) << outcome.message;
        EXPECT_THAT(outcome.message, StartsWith(c.message));
        EXPECT_FALSE(outcome.tokens.has_value());
    }
    EXPECT_THAT(poll(Answer::drop()).message, HasSubstr("(Ziel: " + token_endpoint() + ")"));

    auto success = poll(Answer::json(200, kTokenAnswer));
    ASSERT_EQ(success.kind, DevicePollOutcome::Success);
    // The expiry is the clock plus the lifetime. Without a client_id in the answer the set has
    // none, as a poll has no earlier set to take it from.
    EXPECT_EQ(success.tokens, (TokenSet{"acc-2", "ref-2", kNow + 3600, std::nullopt}));
    EXPECT_EQ(poll(Answer::json(200, with_client(kTokenAnswer, "dev-9"))).tokens->device_client_id, "dev-9");
}

// A lifetime of 2^64 − 1 seconds approves the device and renews its tokens, with the expiry at the
// far end of time rather than a refused answer.
TEST_F(DeviceAuthTest, AnUnsignedMaximumLifetimeApprovesAndRenewsWithASaturatedExpiry) {
    nlohmann::json answer = kTokenAnswer;
    // Changes the local copy only. Adding kNow to this value would not fit into the signed 64-bit
    // expiry, so the sum has to stop at 9'223'372'036'854'775'807.
    answer["expires_in"] = std::numeric_limits<std::uint64_t>::max();
    const auto never = std::numeric_limits<std::int64_t>::max();
    auto approved = poll(Answer::json(200, answer));
    ASSERT_EQ(approved.kind, DevicePollOutcome::Success) << approved.message;
    EXPECT_EQ(approved.tokens->expires_at, never);
    auto renewed = refresh(Answer::json(200, answer));
    ASSERT_EQ(renewed.kind, RefreshOutcome::Renewed) << renewed.message;
    EXPECT_EQ(renewed.tokens->expires_at, never);
}

// Terminal and Transient are told apart by the OAuth code, not by the HTTP status: invalid_client
// is Terminal even with a 500, while invalid_request with a 400 is Transient. An answer without a
// usable code, an unreadable one or a broken connection is Transient as well.
TEST_F(DeviceAuthTest, RefreshOutcomes) {
    struct Case {
        Answer answer;
        RefreshOutcome::Kind kind;
        std::string message;
    };
    const std::string url = token_endpoint();
    // A code of blanks counts as no code, so its message ends after the address instead of with ":
    // " and nothing. The HTML body of the 500 isn't quoted either. The 200 lacks a refresh_token
    // and is therefore not accepted as a renewal.
    const std::vector<Case> cases = {
        {Answer::oauth_error(400, "invalid_grant"), RefreshOutcome::Terminal, ""},
        {Answer::oauth_error(401, "unauthorized_client"), RefreshOutcome::Terminal, ""},
        {Answer::oauth_error(500, "invalid_client"), RefreshOutcome::Terminal, ""},
        {Answer::oauth_error(400, "invalid_request"), RefreshOutcome::Transient,
         "Refresh fehlgeschlagen (HTTP 400) von " + url + ": invalid_request"},
        {Answer::oauth_error(400, "   "), RefreshOutcome::Transient, "Refresh fehlgeschlagen (HTTP 400) von " + url},
        {Answer::text(500, "<html>Fehler</html>", "text/html"), RefreshOutcome::Transient,
         "Refresh fehlgeschlagen (HTTP 500) von " + url},
        {Answer::json(200, {{"access_token", "a"}, {"expires_in", 1}}), RefreshOutcome::Transient,
         "Refresh-Antwort von " + url + " nicht parsebar"},
        {Answer::cut_body(), RefreshOutcome::Transient, "Antwort von " + url + " unlesbar: "},
        {Answer::drop(), RefreshOutcome::Transient, "Netzwerkfehler: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto outcome = refresh(c.answer);
        EXPECT_EQ(outcome.kind, c.kind) << outcome.message;
        // Messages that begin with "Refresh" are known to the last character and compared whole,
        // which catches any text added at the end. The others end in a cause that varies.
        if (c.kind == RefreshOutcome::Transient && c.message.starts_with("Refresh")) {
            EXPECT_EQ(outcome.message, c.message);
        } else {
            EXPECT_THAT(outcome.message, StartsWith(c.message));
        }
        // The old refresh token must not appear in a message, whatever the outcome.
        EXPECT_THAT(outcome.message, ::testing::Not(HasSubstr("ref-1")));
    }

    auto kept = refresh(Answer::json(200, kTokenAnswer));
    ASSERT_EQ(kept.kind, RefreshOutcome::Renewed);
    // The answer names no client, so "dev-client" from the old set is carried over; without it the
    // next refresh would have no client to name. The line below shows that a client_id in the
    // answer wins.
    EXPECT_EQ(kept.tokens, (TokenSet{"acc-2", "ref-2", kNow + 3600, "dev-client"}));
    EXPECT_EQ(refresh(Answer::json(200, with_client(kTokenAnswer, "dev-9"))).tokens->device_client_id, "dev-9");

    // A set without a client id is Terminal before anything is sent: the count of token requests
    // is the same before and after, although an answer was scripted.
    const std::size_t before = cloud.count("POST", kTokenPath);
    auto without_client = refresh(Answer::json(200, kTokenAnswer), TokenSet{"a", "r", kNow, std::nullopt});
    EXPECT_EQ(without_client.kind, RefreshOutcome::Terminal);
    EXPECT_EQ(cloud.count("POST", kTokenPath), before);

    cloud.script("POST", kTokenPath, {Answer::oauth_error(400, "invalid_grant")});
    // The blocking form is called directly, without async_test::run, and must reach the same
    // outcome.
    EXPECT_EQ(token_refresh_blocking(client, base(), TokenSet{"a", "r", kNow, "c"}).kind, RefreshOutcome::Terminal);
}

// A redirect is the answer of the request it came for: the device code, the refresh token and the
// client id never reach the place it points to, and the request fails with the redirect's status.
// The HTTP client refuses a redirect of these POSTs to another server and names it; the target
// hears nothing.
TEST_F(DeviceAuthTest, ARedirectedRequestFailsAndTheTargetHearsNothing) {
    FakeCloud elsewhere;
    for (const char* path : {kDeviceAuthorizationPath, kTokenPath}) {
        // Both methods get a good answer, because clients commonly turn a POST into a GET on 301,
        // 302 or 303. If a redirect were followed either way, the request would succeed or be
        // recorded, and the test would notice.
        elsewhere.script("POST", path, {Answer::json(200, kTokenAnswer)});
        elsewhere.script("GET", path, {Answer::json(200, kTokenAnswer)});
    }
    const std::string refused = "Netzwerkfehler: Weiterleitung zu einem anderen Server abgelehnt: 127.0.0.1:" +
                                std::to_string(elsewhere.port());
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        cloud.script("POST", kDeviceAuthorizationPath,
                     {Answer::redirect(status, elsewhere.base_url() + kDeviceAuthorizationPath)});
        auto authorization = async_test::run(request_device_authorization(client, base(), "app"));
        ASSERT_FALSE(authorization.has_value());
        EXPECT_EQ(authorization.error().display(),
                  refused + " (Ziel: " + cloud.base_url() + kDeviceAuthorizationPath + ")");

        auto polled = poll(Answer::redirect(status, elsewhere.base_url() + kTokenPath));
        EXPECT_EQ(polled.kind, DevicePollOutcome::Error);
        EXPECT_EQ(polled.message, refused + " (Ziel: " + token_endpoint() + ")");

        auto refreshed = refresh(Answer::redirect(status, elsewhere.base_url() + kTokenPath));
        EXPECT_EQ(refreshed.kind, RefreshOutcome::Transient);
        EXPECT_EQ(refreshed.message, refused + " (Ziel: " + token_endpoint() + ")");
    }
    EXPECT_TRUE(elsewhere.requests().empty());
    // Five statuses with three requests each make 15, so no request was repeated after its
    // refusal.
    EXPECT_EQ(cloud.requests().size(), 15u);
}

// What the pairing page shows when the cloud cannot be reached: the kind and the cause in German,
// and the address.
TEST(DeviceAuthNetwork, AnUnreachableCloudIsNamedInGermanWithItsAddress) {
    std::string closed;
    {
        // Lives only for this block. Its port is noted while it runs; afterwards the address is
        // well-formed, but the server behind it is gone.
        FakeCloud gone;
        closed = "127.0.0.1:" + std::to_string(gone.port());
    }
    proxy_core::http::Client client;
    auto r = async_test::run(request_device_authorization(client, "http://" + closed, "app"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Verbindung fehlgeschlagen: Server " + closed + " nicht erreichbar (Ziel: http://" +
                                       closed + kDeviceAuthorizationPath + ")");
}

// One or more slashes at the end of the base are dropped before the path is added, and an address
// without one gives the same result.
TEST(DeviceAuthHelpers, AddressesExcerptsAndPollErrors) {
    EXPECT_EQ(token_url("https://c.de"), "https://c.de/api/oauth/v2/token");
    EXPECT_EQ(token_url("https://c.de//"), "https://c.de/api/oauth/v2/token");
    EXPECT_EQ(device_authorization_url("https://c.de/"), "https://c.de/api/oauth/v2/device_authorization");

    const std::string two_hundred(200, 'x');
    // The limit is 200 characters: exactly 200 pass unchanged, and the 201st is replaced by an
    // ellipsis.
    EXPECT_EQ(body_excerpt(two_hundred), two_hundred);
    EXPECT_EQ(body_excerpt(two_hundred + "y"), two_hundred + "…");
    EXPECT_EQ(body_excerpt("   "), "(leere Antwort)");
    EXPECT_EQ(body_excerpt("\n fehlt \t"), "fehlt");
    std::string umlauts;
    // "ä" takes two bytes in UTF-8, so 201 of them are 402 bytes and the cut falls after byte 400.
    // Counting bytes instead would keep only 100 characters and could split one in the middle.
    for (int i = 0; i < 201; ++i) umlauts += "ä";
    EXPECT_EQ(body_excerpt(umlauts), umlauts.substr(0, 400) + "…");

    EXPECT_EQ(parse_poll_error("authorization_pending").kind, DevicePollOutcome::Pending);
    EXPECT_EQ(parse_poll_error("x").message, "Unerwarteter OAuth-Fehler: x");
    EXPECT_EQ(parse_poll_error("Access_Denied").kind, DevicePollOutcome::Error);

    const std::string id = new_uuid_string();
    EXPECT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
    // UUID version.
    EXPECT_EQ(id[14], '4');
    // The round trip shows that the text is already in the form that to_string writes, so ids can
    // be compared as strings.
    EXPECT_EQ(id, proxy_core::util::Uuid::parse(id)->to_string());
    EXPECT_NE(new_uuid_string(), id);
}

}  // namespace
