/*
 * Checks how errors from the lower layers become a ProxyError and how an upload's failure is
 * judged and worded. Queue, HTTP, JSON and cloud access errors convert into one type that keeps
 * their data and yields a display text. On top of that, is_rejection decides from the error
 * whether the cloud turned a result down for good, and rejection_reason with rejected_message
 * builds the text shown for it from the status and the answer's body.
 */
#include "proxy_core/upload/error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <system_error>

#include "proxy_core/json/reader.hpp"

using namespace proxy_core::cloud;
using namespace proxy_core::upload;
using proxy_core::queue::QueueError;
namespace json = proxy_core::json;
namespace upload = proxy_core::upload;

namespace {

// What a caller on the upload road writes: lower errors pass upwards unchanged.
std::expected<void, ProxyError> fails_with_queue() { return std::unexpected(QueueError::corrupt("status 'x'")); }
// The return compiles only while ProxyError converts implicitly from CloudAccessError. Making that
// conversion explicit would break callers that pass errors on in this way.
std::expected<void, ProxyError> fails_with_access(CloudAccessError e) { return std::unexpected(e); }

json::JsonError some_json_error() {
    // The array is left open, so parsing is bound to fail and reading error() below is valid. The
    // failure counts as a syntax error, although a string was asked for as well.
    auto parsed = json::parse<std::string>("[1");
    return parsed.error();
}

}  // namespace

TEST(ProxyError, DisplayTexts) {
    const json::JsonError json_error = some_json_error();
    struct Case {
        ProxyError error;
        ProxyError::Kind kind;
        std::string display;
    };
    // Exhausted retries and an unreadable attachment have no kind of their own. Both are Server
    // errors with a made-up body, the first with the last status, here 502, and the second with
    // status 0. Bodies are shown as they are, including quotes and a trailing line break.
    const Case cases[] = {
        {ProxyError::server(503, "Wartung"), ProxyError::Kind::Server, "Server-Fehler (Status 503): Wartung"},
        {ProxyError::server(500, ""), ProxyError::Kind::Server, "Server-Fehler (Status 500): "},
        {ProxyError::server(65535, "{\"error\":\"x\"}\n"), ProxyError::Kind::Server,
         "Server-Fehler (Status 65535): {\"error\":\"x\"}\n"},
        {ProxyError::auth(), ProxyError::Kind::Auth, "Nicht autorisiert (Auth)"},
        {ProxyError::token("abgelaufen"), ProxyError::Kind::Token, "Token-Fehler: abgelaufen"},
        {ProxyError::http("Verbindung abgelehnt"), ProxyError::Kind::Http, "HTTP-Fehler: Verbindung abgelehnt"},
        {proxy_core::http::HttpError{proxy_core::http::ErrorKind::Timeout, "Zeitüberschreitung"},
         ProxyError::Kind::Http, "HTTP-Fehler: Zeitüberschreitung"},
        {QueueError::sqlite(5, "database is locked"), ProxyError::Kind::Queue,
         "Queue-Fehler: SQLite-Fehler: database is locked"},
        {json_error, ProxyError::Kind::Json, "JSON-Fehler: " + json_error.text()},
        {ProxyError::retries_exhausted(502, 3), ProxyError::Kind::Server,
         "Server-Fehler (Status 502): Max. Versuche (3) erschöpft"},
        {ProxyError::attachment_unreadable(std::make_error_code(std::errc::permission_denied)),
         ProxyError::Kind::Server, "Server-Fehler (Status 0): Anhang konnte nicht gelesen werden: Zugriff verweigert"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.display;
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
}

TEST(ProxyError, CarriesItsValuesUnchanged) {
    auto queue = fails_with_queue();
    ASSERT_FALSE(queue);
    ASSERT_NE(queue.error().queue_error(), nullptr);
    EXPECT_EQ(*queue.error().queue_error(), QueueError::corrupt("status 'x'"));
    // Asking for data of another kind is allowed and gives a null pointer, a status of 0 or an
    // empty text, so callers can probe without checking the kind first.
    EXPECT_EQ(queue.error().http_error(), nullptr);
    EXPECT_EQ(queue.error().status(), 0);

    const ProxyError server = ProxyError::server(422, "kaputt");
    EXPECT_EQ(server.status(), 422);
    EXPECT_EQ(server.body(), "kaputt");
    EXPECT_EQ(server.token_text(), "");

    const ProxyError json_error = some_json_error();
    ASSERT_NE(json_error.json_error(), nullptr);
    EXPECT_EQ(json_error.json_error()->kind, json::ErrorKind::Syntax);
}

// Both cloud access errors end up as Token errors: a missing valid token gets a fixed text that
// asks for onboarding again, while an unreachable cloud keeps the text it was given.
TEST(CloudAccessError, BecomesATokenErrorOnTheUploadRoad) {
    auto gone = fails_with_access(CloudAccessError::no_valid_token());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ProxyError::Kind::Token);
    EXPECT_EQ(gone.error().token_text(), "Re-Onboarding erforderlich");
    EXPECT_EQ(gone.error().display(), "Token-Fehler: Re-Onboarding erforderlich");

    const ProxyError unreachable = CloudAccessError::unreachable("HTTP 503");
    EXPECT_EQ(unreachable.display(), "Token-Fehler: HTTP 503");
}

// A refused login, spelled as its callers spell it.
std::expected<void, ProxyError> refused_login() { return std::unexpected(ProxyError::Auth); }

TEST(ProxyErrorKinds, VariantNamesCompareAndDataLessOnesConvert) {
    const auto login = refused_login();
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), ProxyError::Auth);
    EXPECT_EQ(login.error().display(), "Nicht autorisiert (Auth)");
    // Comparing with a bare kind ignores the status and the body; comparing two whole errors, as
    // with the queue error above, looks at the values.
    EXPECT_EQ(ProxyError::server(503, "down"), ProxyError::Server);
    EXPECT_FALSE(ProxyError::server(503, "down") == ProxyError::Auth);
    // NoValidToken carries no data, so the bare name is enough to build the error, and its text is
    // filled in from the constant.
    const ProxyError token(CloudAccessError::NoValidToken);
    EXPECT_EQ(token, ProxyError::Token);
    EXPECT_EQ(token.token_text(), kReonboardingRequired);
}

// An error without the text or code its kind promises must not come into being.
TEST(ProxyErrorKindsDeathTest, KindsThatCarryDataDoNotConvert) {
    // EXPECT_DEATH runs the statement in a child process, so the expected termination does not end
    // the suite.
    EXPECT_DEATH((void)ProxyError(ProxyError::Server), "");
}

TEST(UploadRejection, MessageAndReason) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string message;
    };
    // The reason is the error member if the body is a single JSON object and that member is a
    // string. Plain text, a null or numeric error, an enclosing array or a second value after the
    // object all fall back to the status, so 409 with the number 17 gives HTTP 409.
    const Case cases[] = {
        {422, "", "Upload eines Ergebnisses von der Cloud abgelehnt: HTTP 422"},
        {422, "Unprocessable", "Upload eines Ergebnisses von der Cloud abgelehnt: HTTP 422"},
        {400, R"({"error":"Kunde unbekannt"})", "Upload eines Ergebnisses von der Cloud abgelehnt: Kunde unbekannt"},
        {400, R"({"error":""})", "Upload eines Ergebnisses von der Cloud abgelehnt: "},
        {409, R"({"error":null})", "Upload eines Ergebnisses von der Cloud abgelehnt: HTTP 409"},
        {409, R"({"error":17})", "Upload eines Ergebnisses von der Cloud abgelehnt: HTTP 409"},
        {413, R"({"message":"zu groß"})", "Upload eines Ergebnisses von der Cloud abgelehnt: HTTP 413"},
        {413, R"([{"error":"x"}])", "Upload eines Ergebnisses von der Cloud abgelehnt: HTTP 413"},
        {413, R"({"error":"x"} {})", "Upload eines Ergebnisses von der Cloud abgelehnt: HTTP 413"},
        // a free answer, not a record: a repeated key keeps its later value
        {400, R"({"error":"alt","error":"neu"})", "Upload eines Ergebnisses von der Cloud abgelehnt: neu"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(upload::rejected_message(upload::rejection_reason(c.status, c.body)), c.message) << c.body;
    }
}

TEST(UploadRejection, OnlyClientErrorsThatWillNotPassAreRejections) {
    struct Case {
        ProxyError error;
        bool rejected;
    };
    // Rejections lie between 400 and 499, with 399 and 500 marking the edges. Of that range 404,
    // 408 and 429 are left out, as a later attempt may succeed. Status 0 from an unreadable
    // attachment, a refused login and a token error say nothing about the result itself and are
    // not rejections either.
    const Case cases[] = {
        {ProxyError::server(400, ""), true},      {ProxyError::server(422, ""), true},
        {ProxyError::server(499, ""), true},      {ProxyError::server(404, ""), false},
        {ProxyError::server(408, ""), false},     {ProxyError::server(429, ""), false},
        {ProxyError::server(399, ""), false},     {ProxyError::server(500, ""), false},
        {ProxyError::server(0, "Anhang"), false}, {ProxyError::auth(), false},
        {ProxyError::token("x"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(upload::is_rejection(c.error), c.rejected) << c.error.display();
}
