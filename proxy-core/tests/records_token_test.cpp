/*
 * Checks the login records: the device authorization answer, token answers and their errors, the
 * token set kept from them, and the keyring document that holds one token set per binding. A token
 * answer carries a lifetime in seconds, which token_set_from_response adds to the given time to
 * get an absolute expiry. The token set and keyring tests write the records, compare the text and
 * read it back. Time is passed in as an argument, so no result depends on the clock.
 */
#include "proxy_core/records/token.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace json = proxy_core::json;
using namespace proxy_core::records;

// A null verification_uri_complete reads as no value, but interval has no default and must be in
// the answer.
TEST(DeviceAuthorizationRecord, ReadsTheAnswerWithIntervalRequired) {
    auto a = parse_device_authorization(
        R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://x/activate",)"
        R"("verification_uri_complete":null,"interval":5,"expires_in":900})");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, (DeviceAuthorization{"dc", "ABCD-EFGH", "https://x/activate", std::nullopt, 5, 900}));

    struct Case {
        const char* text;
        json::ErrorKind kind;
        const char* field;
    };
    // 5.0 is refused although it is a whole number, because the field takes integer tokens only.
    // When several keys are missing, as in the last row, the error names device_code.
    const Case refused[] = {
        {R"({"device_code":"dc","user_code":"u","verification_uri":"v","expires_in":900})",
         json::ErrorKind::MissingField, "interval"},
        {R"({"device_code":"dc","user_code":"u","verification_uri":"v","interval":5,"expires_in":-1})",
         json::ErrorKind::InvalidValue, ""},
        {R"({"device_code":"dc","user_code":"u","verification_uri":"v","interval":5.0,"expires_in":1})",
         json::ErrorKind::InvalidValue, ""},
        {R"({"device_code":"dc","user_code":"u","verification_uri":"v","interval":5,"interval":5,"expires_in":1})",
         json::ErrorKind::DuplicateField, "interval"},
        {R"({"user_code":"u"})", json::ErrorKind::MissingField, "device_code"},
    };
    for (const Case& c : refused) {
        auto r = parse_device_authorization(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        // Compared even when empty, so the InvalidValue rows also require that the error names no
        // field.
        EXPECT_EQ(r.error().field, c.field) << c.text;
    }
}

// Keys outside the record, here token_type, scope and x, are skipped. A negative lifetime is kept
// as it is and only later turns into an expiry in the past.
TEST(TokenResponseRecord, ReadsExtraKeysAndNegativeExpiry) {
    auto t = parse_token_response(
        R"({"token_type":"Bearer","access_token":"a","refresh_token":"r","expires_in":-30,"scope":"daveziz","x":{}})");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, (TokenResponse{"a", "r", -30, std::nullopt}));
    auto with_client =
        parse_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":3600,"client_id":"c1"})");
    ASSERT_TRUE(with_client);
    EXPECT_EQ(with_client->client_id, "c1");
    // Though negative numbers pass, quoted and fractional ones do not.
    EXPECT_FALSE(parse_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":"3600"})"));
    EXPECT_FALSE(parse_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":1.5})"));
    EXPECT_FALSE(parse_token_response(R"({"access_token":"a","expires_in":1})"));
}

TEST(TokenErrorResponseRecord, NeedsTheErrorKey) {
    EXPECT_EQ(parse_token_error_response(R"({"error":"authorization_pending","error_description":"wait"})")->error,
              "authorization_pending");
    // A description alone does not replace the error key, and the failed read names the key that
    // is missing.
    auto r = parse_token_error_response(R"({"error_description":"kaputt"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().field, "error");
    EXPECT_FALSE(parse_token_error_response(R"({"error":null})"));
}

TEST(TokenSetRecord, ExpiryIsNowPlusExpiresInAndSaturates) {
    const TokenResponse answer{"a", "r", 3600, std::nullopt};
    EXPECT_EQ(token_set_from_response(answer, 1'700'000'000).expires_at, 1'700'003'600);
    EXPECT_EQ(token_set_from_response({"a", "r", -30, std::nullopt}, 1000).expires_at, 970);  // already past

    // a hostile or broken expires_in must not wrap into the past (or the future)
    const auto max = std::numeric_limits<std::int64_t>::max();
    const auto min = std::numeric_limits<std::int64_t>::min();
    // Adding the largest value to a positive time would overflow a signed 64-bit integer, which is
    // undefined behaviour, so the sum has to be held at the limit.
    EXPECT_EQ(token_set_from_response({"a", "r", max, std::nullopt}, 1'700'000'000).expires_at, max);
    // Uses a negative time because only then does the sum drop below the minimum; with a positive
    // one it would still fit.
    EXPECT_EQ(token_set_from_response({"a", "r", min, std::nullopt}, -5).expires_at, min);
}

// The lifetime as the cloud writes it, read and turned into an expiry: seconds beyond the signed
// range (2^64 − 1 is a "never" some servers send) saturate instead of failing the answer.
TEST(TokenSetRecord, AnyLifetimeA64BitFieldCarriesGivesASaturatedExpiry) {
    constexpr std::int64_t now = 1'700'000'000;
    const auto max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        // Kept as text because values from 2^63 upwards do not fit the signed type used for the
        // expected result.
        const char* expires_in;
        std::int64_t expires_at;
    };
    // The three largest lifetimes all end at the maximum. The last row is not clamped: the minimum
    // plus a positive time still fits, so the exact sum is expected.
    const Case cases[] = {
        {"0", now},
        {"1", now + 1},
        {"-1", now - 1},
        {"9223372036854775807", max},   // 2^63 − 1
        {"9223372036854775808", max},   // 2^63
        {"18446744073709551615", max},  // 2^64 − 1
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min() + now},
    };
    for (const Case& c : cases) {
        // Adds the lifetime to the message of a failure inside the loop, so the row can be told
        // apart.
        SCOPED_TRACE(c.expires_in);
        auto answer = parse_token_response(std::string(R"({"access_token":"a","refresh_token":"r","expires_in":)") +
                                           c.expires_in + "}");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(token_set_from_response(*answer, now).expires_at, c.expires_at);
    }
    // Past what 64 bits hold the number is no count of seconds any more.
    auto beyond = parse_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551616})");
    // The number is 2^64, one more than the largest row accepted above.
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind, json::ErrorKind::InvalidValue);
}

// The answer's client id wins over the third argument, which carries the one known before. Without
// either, the token set has none.
TEST(TokenSetRecord, ClientIdComesFromTheAnswerOrStaysFromTheRefresh) {
    EXPECT_EQ(token_set_from_response({"a", "r", 1, "new"}, 0, "old").device_client_id, "new");
    EXPECT_EQ(token_set_from_response({"a", "r", 1, std::nullopt}, 0, "old").device_client_id, "old");
    EXPECT_EQ(token_set_from_response({"a", "r", 1, std::nullopt}, 0).device_client_id, std::nullopt);
}

TEST(TokenSetRecord, AbsentClientIdIsWrittenAsNullAndReadsBackAsNone) {
    // The quote inside the access token makes the round trip depend on correct escaping in both
    // directions.
    const TokenSet t{"acc\"ess", "ref", 1'700'000'000, std::nullopt};
    const std::string text = write_token_set(t);
    EXPECT_EQ(text,
              R"({"access_token":"acc\"ess","refresh_token":"ref","expires_at":1700000000,"device_client_id":null})");
    EXPECT_EQ(parse_token_set(text).value(), t);
}

TEST(KeyringPayloadRecord, IsWrittenCompactWithVersionTwo) {
    KeyringPayload p;
    p.version = 1;  // as read from an old document: written back as 2
    // Each binding pairs a tenant with access token, refresh token, expiry and client id. One has
    // a negative expiry and the other no client id, so both forms are written.
    p.bindings = {{"t-1", {"a1", "r1", -5, "c1"}}, {"t-2", {"a2", "r2", 7, std::nullopt}}};
    const std::string text = write_keyring_payload(p);
    EXPECT_EQ(text, R"({"version":2,"bindings":[{"tenant_id":"t-1","tokens":{"access_token":"a1","refresh_token":"r1",)"
                    R"("expires_at":-5,"device_client_id":"c1"}},{"tenant_id":"t-2","tokens":{"access_token":"a2",)"
                    R"("refresh_token":"r2","expires_at":7,"device_client_id":null}}]})");
    auto back = parse_keyring_payload(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->version, 2u);
    // Compares the bindings alone, since the version changed from 1 to 2 on the way and the whole
    // payloads would differ.
    EXPECT_EQ(back->bindings, p.bindings);
    EXPECT_EQ(write_keyring_payload(KeyringPayload{}), R"({"version":2,"bindings":[]})");
}

// The version is a 32-bit number, so 4294967295 reads and 4294967296, one more, does not. Reading
// does not judge whether a version is known: 0 and 3 pass as well.
TEST(KeyringPayloadRecord, AnyThirtyTwoBitVersionReadsButTheKeysAreRequired) {
    for (const char* v : {"0", "1", "3", "4294967295"}) {
        const std::string text = std::string(R"({"bindings":[],"version":)") + v + "}";
        EXPECT_TRUE(parse_keyring_payload(text)) << text;
    }
    struct Case {
        const char* text;
        json::ErrorKind kind;
    };
    // An empty bindings list is fine, but null is not, and a single incomplete binding fails the
    // whole document.
    const Case refused[] = {
        {R"({"version":4294967296,"bindings":[]})", json::ErrorKind::InvalidValue},
        {R"({"version":-1,"bindings":[]})", json::ErrorKind::InvalidValue},
        {R"({"bindings":[]})", json::ErrorKind::MissingField},
        {R"({"version":2})", json::ErrorKind::MissingField},
        {R"({"version":2,"bindings":null})", json::ErrorKind::Type},
        {R"({"version":2,"bindings":[{"tenant_id":"t","tokens":{"access_token":"a","refresh_token":"r"}}]})",
         json::ErrorKind::MissingField},
        {R"({"version":2,"bindings":[{"tenant_id":"t"}]})", json::ErrorKind::MissingField},
        {R"({"version":2,"bindings":[]}x)", json::ErrorKind::Syntax},
    };
    for (const Case& c : refused) {
        auto r = parse_keyring_payload(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error();
    }
    // The index counts from 0 and means the row whose tokens lack expires_at; a row inserted
    // before it would shift it.
    EXPECT_EQ(parse_keyring_payload(refused[5].text).error().field, "expires_at");
}

// Fails once on a wrong type after both tokens were read, and once on text that ends in the middle
// of a token. Parser messages often quote the text read last, so either could bring a token into
// the error and from there into a log.
TEST(KeyringPayloadRecord, ErrorsNeverCarryTheTokens) {
    auto r = parse_keyring_payload(
        R"({"version":2,"bindings":[{"tenant_id":"t","tokens":{"access_token":"SECRET-A","refresh_token":"SECRET-R","expires_at":"x"}}]})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().find("SECRET"), std::string::npos) << r.error();
    auto broken =
        parse_keyring_payload(R"({"version":2,"bindings":[{"tenant_id":"t","tokens":{"access_token":"SECRET-A)");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text().find("SECRET"), std::string::npos) << broken.error();
}
