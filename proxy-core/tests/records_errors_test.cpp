/*
 * Checks how the error types are built, converted, compared and turned into German display text or
 * a debug form. Lower errors become a ProxyError simply by being returned: queue, HTTP and JSON
 * errors keep a kind of their own, while cloud access errors turn into the Token kind. Other tests
 * cover failed HTTP answers, where refresh_error_from_status sorts a failure by status and body,
 * and the upload functions word a refusal and decide which errors count as one.
 */
#include "proxy_core/records/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>
#include <type_traits>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/util/uuid.hpp"

using namespace proxy_core::records;
using proxy_core::queue::QueueError;
namespace json = proxy_core::json;
namespace upload = proxy_core::upload;

namespace {

// What a caller on the upload road writes: lower errors pass upwards unchanged.
std::expected<void, ProxyError> fails_with_queue() { return std::unexpected(QueueError::corrupt("status 'x'")); }
// Compiles only while CloudAccessError converts implicitly to ProxyError: std::unexpected(e) holds
// the former, and the return has to turn it into the latter.
std::expected<void, ProxyError> fails_with_access(CloudAccessError e) { return std::unexpected(e); }

// The array is never closed, so reading it as a string ends in a Syntax error rather than a Type
// error. The test of carried values relies on that kind.
json::Error some_json_error() {
    auto parsed = json::parse<std::string>("[1");
    return parsed.error();
}

}  // namespace

TEST(ProxyError, DisplayTexts) {
    // The expected text is built from this same error, so the table fixes the prefix and leaves
    // the parser's wording free to change.
    const json::Error json_error = some_json_error();
    struct Case {
        ProxyError error;
        ProxyError::Kind kind;
        std::string display;
    };
    // Two helpers borrow the Server kind: retries_exhausted(502, 3) keeps 502 as its status and
    // puts its own text where a body would go, and attachment_unreadable uses 0, which is no HTTP
    // status. Bodies are shown raw, with quotes and line break, and an empty one still leaves the
    // blank after the colon.
    const Case cases[] = {
        {ProxyError::server(503, "Wartung"), ProxyError::Kind::Server, "Server-Fehler (Status 503): Wartung"},
        {ProxyError::server(500, ""), ProxyError::Kind::Server, "Server-Fehler (Status 500): "},
        {ProxyError::server(65535, "{\"error\":\"x\"}\n"), ProxyError::Kind::Server,
         "Server-Fehler (Status 65535): {\"error\":\"x\"}\n"},
        {ProxyError::auth(), ProxyError::Kind::Auth, "Nicht autorisiert (Auth)"},
        {ProxyError::token("abgelaufen"), ProxyError::Kind::Token, "Token-Fehler: abgelaufen"},
        {ProxyError::http("Verbindung abgelehnt"), ProxyError::Kind::Http, "HTTP-Fehler: Verbindung abgelehnt"},
        {HttpError{"Zeitüberschreitung"}, ProxyError::Kind::Http, "HTTP-Fehler: Zeitüberschreitung"},
        {QueueError::sqlite(5, "database is locked"), ProxyError::Kind::Queue,
         "Queue-Fehler: SQLite-Fehler: database is locked"},
        {json_error, ProxyError::Kind::Json, "JSON-Fehler: " + json_error.text()},
        {ProxyError::retries_exhausted(502, 3), ProxyError::Kind::Server,
         "Server-Fehler (Status 502): Max. Versuche (3) erschöpft"},
        {ProxyError::attachment_unreadable(std::make_error_code(std::errc::permission_denied)), ProxyError::Kind::Server,
         "Server-Fehler (Status 0): Anhang konnte nicht gelesen werden: Zugriff verweigert"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.display;
        EXPECT_EQ(c.error.display(), c.display);
        // Formatting through fmt is a second way to the text and must not drift away from
        // display().
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
}

TEST(ProxyError, CarriesItsValuesUnchanged) {
    auto queue = fails_with_queue();
    ASSERT_FALSE(queue);
    // An accessor that does not fit the kind answers with null, 0 or an empty text instead of
    // failing, so look at kind() first. A status of 0 proves little, since an unreadable
    // attachment has it too.
    ASSERT_NE(queue.error().queue_error(), nullptr);
    EXPECT_EQ(*queue.error().queue_error(), QueueError::corrupt("status 'x'"));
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

TEST(CloudAccessError, BecomesATokenErrorOnTheUploadRoad) {
    // Both reasons for lacking access end in the same kind, so further up only the text tells them
    // apart: a missing token brings a fixed sentence, an unreachable cloud the text it was given.
    auto gone = fails_with_access(CloudAccessError::no_valid_token());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ProxyError::Kind::Token);
    EXPECT_EQ(gone.error().token_text(), "Re-Onboarding erforderlich");
    EXPECT_EQ(gone.error().display(), "Token-Fehler: Re-Onboarding erforderlich");

    const ProxyError unreachable = CloudAccessError::unreachable("HTTP 503");
    EXPECT_EQ(unreachable.display(), "Token-Fehler: HTTP 503");
}

// A busy connector and a refused login, spelled as their callers spell them.
std::expected<int, DavezizorError> busy_device() { return std::unexpected(DavezizorError::Busy); }
// ProxyError::Auth is a bare variant name here, not a finished error. It may convert on return
// because its kind carries no data.
std::expected<void, ProxyError> refused_login() { return std::unexpected(ProxyError::Auth); }

TEST(ErrorKinds, VariantNamesCompareAndDataLessOnesConvert) {
    const auto busy = busy_device();
    ASSERT_FALSE(busy);
    // The same error must equal both the variant name and the object made by the factory.
    EXPECT_EQ(busy.error(), DavezizorError::Busy);
    EXPECT_EQ(busy.error(), DavezizorError::busy());
    EXPECT_TRUE(busy.error().is_busy());
    EXPECT_FALSE(busy.error() == DavezizorError::Unsupported);
    EXPECT_EQ(DavezizorError(DavezizorError::Unsupported), DavezizorError::unsupported());
    // Kinds that carry data compare by kind, whatever they carry.
    EXPECT_EQ(DavezizorError::config("x"), DavezizorError::Config);
    EXPECT_EQ(DavezizorError::io(std::make_error_code(std::errc::io_error)), DavezizorError::Kind::Io);

    const auto login = refused_login();
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), ProxyError::Auth);
    EXPECT_EQ(login.error().display(), "Nicht autorisiert (Auth)");
    // Comparison with a name looks at the kind alone, so neither 503 nor the body plays a part.
    // Code that cares about them has to read status() and body().
    EXPECT_EQ(ProxyError::server(503, "down"), ProxyError::Server);
    EXPECT_FALSE(ProxyError::server(503, "down") == ProxyError::Auth);
    // The bare name of the lower error is enough to build a ProxyError, and the fixed text must be
    // filled in just as it is from a complete CloudAccessError.
    const ProxyError token(CloudAccessError::NoValidToken);
    EXPECT_EQ(token, ProxyError::Token);
    EXPECT_EQ(token.token_text(), kReonboardingRequired);

    EXPECT_EQ(refresh_error_from_status(401, ""), RefreshError::Unauthorized);
    EXPECT_EQ(refresh_error_from_status(403, R"({"error":"client_revoked"})"), RefreshError::Revoked);
    EXPECT_EQ(refresh_error_from_status(500, ""), RefreshError::Transient);
    // This is copy initialisation, so the conversion from the name has to stay implicit; with an
    // explicit constructor the line would not compile.
    const RefreshError revoked = RefreshError::Revoked;
    EXPECT_EQ(revoked, RefreshError::revoked());
    EXPECT_EQ(RefreshError(RefreshError::Unauthorized), RefreshError::unauthorized());

    const CloudAccessError no_token = CloudAccessError::NoValidToken;
    EXPECT_EQ(no_token, CloudAccessError::no_valid_token());
    EXPECT_EQ(CloudAccessError::unreachable("x"), CloudAccessError::Unreachable);
    EXPECT_FALSE(CloudAccessError::unreachable("x") == CloudAccessError::NoValidToken);
}

// An error without the text or code its kind promises must not come into being.
TEST(ErrorKindsDeathTest, KindsThatCarryDataDoNotConvert) {
    // EXPECT_DEATH runs the statement in a child process, so its end does not take the test
    // program along. The empty pattern accepts any output, which means that only the dying is
    // checked, not the message. Errors of these kinds come from factories that take the data, such
    // as config(text) or io(code).
    EXPECT_DEATH((void)DavezizorError(DavezizorError::Config), "");
    EXPECT_DEATH((void)DavezizorError(DavezizorError::Io), "");
    EXPECT_DEATH((void)ProxyError(ProxyError::Server), "");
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
    // A 401 is Unauthorized even if the body says client_revoked. Revoked takes a 403 and a body
    // that parses as a single object whose error is exactly that string; blanks around it do no
    // harm. Different case, a list, a bare string or text after the object all give Transient with
    // HTTP 403, and so does an empty body. The right body under a 404 is Transient as well.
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

TEST(DavezizorError, DisplayTexts) {
    const std::error_code gone = std::make_error_code(std::errc::no_such_file_or_directory);
    struct Case {
        DavezizorError error;
        std::string display;
    };
    // The I/O texts depend on the error code, not on how it was made: EACCES in the generic
    // category equals errc::permission_denied and reads the same as in the attachment case of
    // ProxyError. The text given to config() follows the prefix unchanged, even with a colon of
    // its own.
    const Case cases[] = {
        {DavezizorError::busy(), "Gerät ist beschäftigt"},
        {DavezizorError::unsupported(), "Operation nicht unterstützt"},
        {DavezizorError::config("6302 konnte nicht erzeugt werden: Feld zu lang"),
         "Konfigurationsfehler: 6302 konnte nicht erzeugt werden: Feld zu lang"},
        {DavezizorError::config(""), "Konfigurationsfehler: "},
        {DavezizorError::io(gone), "I/O-Fehler: Datei oder Verzeichnis nicht gefunden"},
        {DavezizorError::io(std::error_code(EACCES, std::generic_category())), "I/O-Fehler: Zugriff verweigert"},
        {DavezizorError::io(std::error_code(ENOSPC, std::generic_category())),
         "I/O-Fehler: Kein Speicherplatz mehr auf dem Datenträger"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
    EXPECT_TRUE(DavezizorError::busy().is_busy());
    EXPECT_FALSE(DavezizorError::io(gone).is_busy());
    // The original code stays available, so callers can compare it instead of matching the German
    // wording.
    EXPECT_EQ(DavezizorError::io(gone).code(), gone);
}

TEST(UploadRejection, MessageAndReason) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string message;
    };
    // The reason is the error string of a JSON object, or HTTP and the status where there is no
    // such string. An empty string is still a string, so that row ends after the colon instead of
    // showing HTTP 400. Null, a number, an array around the object or a second value behind it
    // lead back to the status.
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
    // The work is split in two: rejection_reason picks the reason from status and body, and
    // rejected_message puts the fixed sentence in front of it.
    for (const Case& c : cases) {
        EXPECT_EQ(upload::rejected_message(upload::rejection_reason(c.status, c.body)), c.message) << c.body;
    }
}

TEST(UploadRejection, OnlyClientErrorsThatWillNotPassAreRejections) {
    struct Case {
        ProxyError error;
        bool rejected;
    };
    // Of the client errors tried here, 404, 408 and 429 are no rejection, while 400, 422 and 499
    // are. The rows for 399 and 500 mark the edges of the range. Status 0, as an unreadable
    // attachment has it, lies outside, and the Auth and Token errors are not rejections either.
    const Case cases[] = {
        {ProxyError::server(400, ""), true},  {ProxyError::server(422, ""), true},
        {ProxyError::server(499, ""), true},  {ProxyError::server(404, ""), false},
        {ProxyError::server(408, ""), false}, {ProxyError::server(429, ""), false},
        {ProxyError::server(399, ""), false}, {ProxyError::server(500, ""), false},
        {ProxyError::server(0, "Anhang"), false}, {ProxyError::auth(), false},
        {ProxyError::token("x"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(upload::is_rejection(c.error), c.rejected) << c.error.display();
}
