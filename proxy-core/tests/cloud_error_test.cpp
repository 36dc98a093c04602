/*
 * Pins down the two error types of the cloud client: how their kinds compare and convert, how they
 * print for logs, and how a failed refresh status becomes a kind. The kinds come in two sorts,
 * those that are complete by name and those that carry a text and must be made through their
 * factory function. The classification decides between giving an account up and trying again, so
 * its table covers near misses of the revoked body.
 */
#include "proxy_core/cloud/error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace proxy_core::cloud;

TEST(CloudErrorKinds, VariantNamesCompareAndDataLessOnesConvert) {
    EXPECT_EQ(refresh_error_from_status(401, ""), RefreshError::Unauthorized);
    EXPECT_EQ(refresh_error_from_status(403, R"({"error":"client_revoked"})"), RefreshError::Revoked);
    EXPECT_EQ(refresh_error_from_status(500, ""), RefreshError::Transient);
    const RefreshError revoked = RefreshError::Revoked;
    EXPECT_EQ(revoked, RefreshError::revoked());
    EXPECT_EQ(RefreshError(RefreshError::Unauthorized), RefreshError::unauthorized());

    const CloudAccessError no_token = CloudAccessError::NoValidToken;
    EXPECT_EQ(no_token, CloudAccessError::no_valid_token());
    // Comparing with a bare variant name looks at the kind and ignores the text "x".
    EXPECT_EQ(CloudAccessError::unreachable("x"), CloudAccessError::Unreachable);
    EXPECT_FALSE(CloudAccessError::unreachable("x") == CloudAccessError::NoValidToken);
}

// An error without the text or code its kind promises must not come into being.
TEST(CloudErrorKindsDeathTest, KindsThatCarryDataDoNotConvert) {
    // The names of kinds with data exist for comparison. Turning one into an error ends the
    // process, which the death test observes in a child.
    EXPECT_DEATH((void)RefreshError(RefreshError::Transient), "");
    EXPECT_DEATH((void)CloudAccessError(CloudAccessError::Unreachable), "");
}

TEST(DebugForms, NameTheVariantAndQuoteTheText) {
    struct Case {
        std::string got;
        std::string expected;
    };
    const Case cases[] = {
        {CloudAccessError::no_valid_token().debug_string(), "NoValidToken"},
        {CloudAccessError::unreachable("Zeitüberschreitung").debug_string(), R"(Unreachable("Zeitüberschreitung"))"},
        {RefreshError::unauthorized().debug_string(), "Unauthorized"},
        {RefreshError::revoked().debug_string(), "Revoked"},
        {RefreshError::transient("HTTP 500").debug_string(), R"(Transient("HTTP 500"))"},
        {RefreshError::transient("say \"hi\"\\\n\x01").debug_string(), R"(Transient("say \"hi\"\\\n\u{1}"))"},
        {RefreshError::transient("").debug_string(), R"(Transient(""))"},
        {RefreshError::transient(std::string("a\0b", 3)).debug_string(), R"(Transient("a\0b"))"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(RefreshError, ClassifiesFailedStatuses) {
    struct Case {
        std::uint16_t status;
        std::string body;
        RefreshError expected;
    };
    // 401 is Unauthorized whatever the body says. 403 is Revoked only when the whole body is a
    // JSON object whose "error" is exactly the string client_revoked: other case, an array, a bare
    // string or trailing text make it Transient, surrounding white space does not. The same body
    // under 404 is Transient too.
    const Case cases[] = {
        {401, "", RefreshError::unauthorized()},
        {401, R"({"error":"client_revoked"})", RefreshError::unauthorized()},
        {403, R"({"error":"client_revoked"})", RefreshError::revoked()},
        {403, " {\"message\":\"x\",\"error\":\"client_revoked\"}\n", RefreshError::revoked()},
        {403, R"({"error":"forbidden"})", RefreshError::transient("HTTP 403")},
        {403, R"({"error":"Client_Revoked"})", RefreshError::transient("HTTP 403")},
        {403, R"({"error":["client_revoked"]})", RefreshError::transient("HTTP 403")},
        {403, R"("client_revoked")", RefreshError::transient("HTTP 403")},
        {403, R"({"error":"client_revoked"} x)", RefreshError::transient("HTTP 403")},
        {403, "", RefreshError::transient("HTTP 403")},
        {404, R"({"error":"client_revoked"})", RefreshError::transient("HTTP 404")},
        {500, "<html>", RefreshError::transient("HTTP 500")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refresh_error_from_status(c.status, c.body), c.expected) << c.status << " " << c.body;
    }
}
