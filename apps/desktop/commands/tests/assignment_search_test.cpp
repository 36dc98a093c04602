/*
 * Drives the search_customers command against a scripted fake cloud and checks the answer, the
 * requests sent, the stored tokens and the warnings logged. A test binds tokens for a tenant,
 * scripts the answers of the search and token addresses, starts a log capture where needed and
 * only then searches. A search answered with 401 leads to one token refresh and one more search;
 * other failures end at once in a German text for the user. The cloud's request list and the token
 * store outlive a single call, so tests running several searches compare counts or look at the
 * latest request.
 */
#include "assignment_fixture.hpp"

#include <gmock/gmock.h>

#include "proxy_core/log/recording_sink.hpp"
#include "velmor_daveziz_lib/app_core/assignment.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

using fake_cloud::Answer;
using fake_cloud::kTokenPath;
using proxy_core::log::Level;

const std::string kSearchPath = fake_cloud::resource_path("customers/search");
// Shared by the three cases in which no usable token can be had: the renewed one is rejected, the
// refresh is refused, or the renewal of an expired one fails.
constexpr const char* kExpired = "Kundensuche nicht möglich: Anmeldung des Accounts ist abgelaufen";

// The new access token differs from "access-t1", which bind_renewable stores for tenant t1, so the
// header of a request tells which of the two was used.
const nlohmann::json kRenewal = {{"access_token", "access-2"}, {"refresh_token", "refresh-2"}, {"expires_in", 3600}};
// k-2 stands before k-1 so that sorting by id would be noticed. nlohmann::json keeps object keys
// alphabetically, so the key order expected in kHits must come from the command and not from this
// input.
const nlohmann::json kFound = nlohmann::json::array(
    {{{"id", "k-2"}, {"last_name", "Müller"}, {"first_name", "Eva"}, {"record_url", "https://cloud.example/k/2"}},
     {{"id", "k-1"},
      {"company_name", "Praxis Nord"},
      {"customer_number", "17"},
      {"birthdate", "1970-01-02"},
      {"record_url", "https://cloud.example/k/1"}}});
// The same customers as the command answers them: every key, in order, absent ones as null.
const std::string kHits =
    R"([{"id":"k-2","customer_number":null,"last_name":"Müller","first_name":"Eva","company_name":null,)"
    R"("birthdate":null,"record_url":"https://cloud.example/k/2"},{"id":"k-1","customer_number":"17",)"
    R"("last_name":null,"first_name":null,"company_name":"Praxis Nord","birthdate":"1970-01-02",)"
    R"("record_url":"https://cloud.example/k/1"}])";

class CustomerSearch : public AssignmentFixture {
protected:
    Outcome search(const std::string& tenant, const std::string& query) {
        return call("search_customers", {{"tenantId", tenant}, {"query", query}});
    }

    // Level, target, message and tenant must all match in one event. The tenant is fixed to "t1",
    // so the helper suits only searches for that account; the null check comes first because an
    // event may lack the field.
    bool logged(Level level, const std::string& message, const proxy_core::log::CaptureLogs& logs) {
        for (const auto& e : logs.events()) {
            if (e.level == level && e.target == "velmor_daveziz_lib::app_core" && e.message == message &&
                e.field("tenant_id") != nullptr && e.field("tenant_id")->text() == "t1") {
                return true;
            }
        }
        return false;
    }
};

// Every way the cloud can answer, through the command, with the requests it took.
TEST_F(CustomerSearch, TheCloudsAnswersBecomeHitsOrTheUsersTexts) {
    struct Case {
        const char* name;
        std::vector<Answer> searches;
        std::vector<Answer> tokens;  // empty: no refresh is expected, and one would fail
        Outcome outcome;
        std::size_t search_requests;
        std::size_t refresh_requests;
        std::string warning;  // empty: none expected
        std::int64_t expires_at = 4'000'000'000;
    };
    // A case that scripts one 401 but expects two searches relies on the last answer being
    // repeated. For the reply that is no envelope, the column is that of the closing brace:
    // {"items":1} has 11 characters, and only there is it certain that the expected key is absent.
    // The last case sets the expiry to 1'000, so the renewal is tried before any search and, as it
    // fails, no search is sent.
    const std::vector<Case> cases = {
        {"found", {Answer::data(kFound)}, {}, kHits, 1, 0, ""},
        {"nobody", {Answer::data(nlohmann::json::array())}, {}, std::string("[]"), 1, 0, ""},
        {"401, refresh, 200",
         {Answer::text(401, ""), Answer::data(kFound)},
         {Answer::json(200, kRenewal)},
         kHits,
         2,
         1,
         ""},
        {"401, refresh, 401",
         {Answer::text(401, "")},
         {Answer::json(200, kRenewal)},
         std::unexpected(kExpired),
         2,
         1,
         "Kundensuche: Token auch nach Refresh abgelehnt"},
        {"401, refresh refused",
         {Answer::text(401, "")},
         {Answer::oauth_error(400, "invalid_grant")},
         std::unexpected(kExpired),
         1,
         1,
         "Kundensuche: Token-Refresh fehlgeschlagen"},
        {"401, refresh, revoked",
         {Answer::text(401, ""), Answer::oauth_error(403, "client_revoked")},
         {Answer::json(200, kRenewal)},
         std::unexpected("Kundensuche nicht möglich: Die Verbindung dieses Accounts wurde in der Cloud widerrufen"),
         2,
         1,
         "Kundensuche: Gerät ist widerrufen"},
        {"revoked",
         {Answer::oauth_error(403, "client_revoked")},
         {},
         std::unexpected("Kundensuche nicht möglich: Die Verbindung dieses Accounts wurde in der Cloud widerrufen"),
         1,
         0,
         "Kundensuche: Gerät ist widerrufen"},
        {"403 of another kind",
         {Answer::oauth_error(403, "forbidden")},
         {},
         std::unexpected("Kundensuche fehlgeschlagen: HTTP 403"),
         1,
         0,
         "Kundensuche nicht erreichbar"},
        {"500",
         {Answer::text(500, "kaputt")},
         {},
         std::unexpected("Kundensuche fehlgeschlagen: HTTP 500"),
         1,
         0,
         "Kundensuche nicht erreichbar"},
        {"not an envelope",
         {Answer::json(200, {{"items", 1}})},
         {},
         std::unexpected("Kundensuche fehlgeschlagen: Antwort nicht parsebar (Zeile 1, Spalte 11)"),
         1,
         0,
         "Kundensuche nicht erreichbar"},
        {"expired, renewal fails",
         {Answer::data(kFound)},
         {Answer::text(503, "")},
         std::unexpected(kExpired),
         0,
         1,
         "Kundensuche ohne gültiges Access-Token",
         1'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.script("GET", kSearchPath, c.searches);
        // Where no refresh is expected, the token address still gets an answer, an error, so an
        // unplanned refresh fails and also shows in the request count.
        cloud.script("POST", kTokenPath,
                     c.tokens.empty() ? std::vector{Answer::oauth_error(500, "unexpected")} : c.tokens);
        // Bound anew in each round, because an earlier case may have left "access-2" in the store
        // or needs another expiry than this one.
        bind_renewable("t1", c.expires_at);
        // The cloud counts requests over the whole test, so each case is judged by the difference.
        const std::size_t searches_before = cloud.count("GET", kSearchPath);
        const std::size_t refreshes_before = cloud.count("POST", kTokenPath);
        proxy_core::log::CaptureLogs logs;

        const Outcome got = search("t1", "Müller");
        if (c.outcome) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(nlohmann::json::parse(*got), nlohmann::json::parse(*c.outcome));
            // Parsed objects compare equal whatever their key order; the comparison of the raw
            // text pins the order too.
            EXPECT_EQ(*got, *c.outcome);
        } else {
            // Calling error() on a success would be undefined behaviour, so an unexpected answer
            // is turned into a text that cannot match and shows up in the failure message.
            EXPECT_EQ(got ? "answered " + *got : got.error(), c.outcome.error());
        }
        EXPECT_EQ(cloud.count("GET", kSearchPath) - searches_before, c.search_requests);
        EXPECT_EQ(cloud.count("POST", kTokenPath) - refreshes_before, c.refresh_requests);
        if (!c.warning.empty()) {
            EXPECT_TRUE(logged(Level::Warn, c.warning, logs)) << c.warning;
        }
        const auto sent = cloud.requests_to("GET", kSearchPath);
        // True for the three cases where the refresh succeeds, including those whose second search
        // is then refused: the renewed token is kept even if the search fails.
        if (c.refresh_requests == 1 && c.search_requests == 2) {
            // The second search carries the renewed token, and the renewal is stored.
            EXPECT_EQ(sent.back().header("Authorization"), "Bearer access-2");
            EXPECT_EQ(sent.at(sent.size() - 2).header("Authorization"), "Bearer access-t1");
            EXPECT_EQ(state->token_store->tokens_for("t1")->access_token, "access-2");
        }
        EXPECT_TRUE(codes().empty());
    }
}

// Short queries are counted in characters after trimming Unicode white space, and send nothing.
TEST_F(CustomerSearch, QueriesAreTrimmedAndCountedInCharacters) {
    bind_renewable("t1");
    cloud.script("GET", kSearchPath, {Answer::data(nlohmann::json::array())});
    // "äö" has four bytes but two characters and must count as too short, as must "ab" once its
    // ideographic and no-break spaces are trimmed. Three em spaces trim to nothing.
    for (const std::string query : {"", "äö", "  ab  ", "\u3000ab\u00a0\t", "\u2003\u2003\u2003"}) {
        EXPECT_EQ(search("t1", query), Outcome(std::string("[]"))) << query;
    }
    // The cloud would have answered with an empty list as well, so only the count proves that
    // nothing was sent.
    EXPECT_EQ(cloud.count("GET", kSearchPath), 0u);

    // Three characters are enough to search. The wire form is percent-encoded UTF-8, two bytes per
    // umlaut, with outer white space gone and an inner space written as a plus sign.
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"äöü", "q=%C3%A4%C3%B6%C3%BC"},
        {"\u00a0 Müller\n", "q=M%C3%BCller"},
        {" a b ", "q=a+b"},
    };
    for (const auto& [query, wire] : sent) {
        EXPECT_EQ(search("t1", query), Outcome(std::string("[]"))) << query;
        EXPECT_EQ(cloud.requests_to("GET", kSearchPath).back().query, wire) << query;
    }
}

TEST_F(CustomerSearch, AnAccountWithoutTokensIsNotConnectedAndAnUnreadableStoreSaysSo) {
    cloud.script("GET", kSearchPath, {Answer::data(kFound)});
    EXPECT_EQ(search("unbekannt", "Müller"),
              Outcome(std::unexpected(std::string("Der Account dieses Ergebnisses ist nicht mehr verbunden. Ohne "
                                                  "Verbindung ist keine Kundensuche möglich."))));
    bind_renewable("t1");
    // Locked only after the binding is stored, so the failure comes from reading the tokens during
    // the search. It must not be reported as an account that is not connected.
    credentials->set_locked(true);
    const Outcome locked = search("t1", "Müller");
    ASSERT_FALSE(locked);
    EXPECT_THAT(locked.error(), ::testing::StartsWith("Schlüsselbund konnte nicht gelesen werden: "));
    // Counts requests to any address, so neither a search nor a token refresh went out in either
    // situation.
    EXPECT_EQ(cloud.requests().size(), 0u);
}

TEST_F(CustomerSearch, ArgumentsAreCheckedBeforeAnythingRuns) {
    bind_renewable("t1");
    EXPECT_THAT(fails("search_customers", {{"tenantId", "t1"}}), ::testing::HasSubstr("missing required key query"));
    EXPECT_THAT(fails("search_customers", {{"tenantId", "t1"}, {"query", 123}}),
                ::testing::StartsWith("invalid args `query` for command `search_customers`: invalid type"));
    EXPECT_EQ(cloud.requests().size(), 0u);
}

// What the user typed rides in the address's query; no log line and no answer may carry it.
TEST_F(CustomerSearch, TransportFailuresAreLoggedAndAnsweredWithoutTheQuery) {
    bind_renewable("t1");
    // The connection ends without a reply, which yields a network error instead of an HTTP status.
    cloud.script("GET", kSearchPath, {Answer::drop()});
    proxy_core::log::CaptureLogs logs;
    const Outcome got = search("t1", "Müller 4711");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), ::testing::StartsWith("Kundensuche fehlgeschlagen: Netzwerkfehler: "));
    EXPECT_TRUE(logged(Level::Warn, "Kundensuche nicht erreichbar", logs));
    for (const auto& e : logs.events()) {
        std::string line = e.message;
        // Fields are joined to the message, because an error text carrying the address may sit in
        // a field rather than in the message.
        for (const auto& f : e.fields) line += " " + f.value.formatted();
        // Looks for the name both as typed and percent-encoded, for the number, and for the
        // parameter itself, in the captured lines of every target and level.
        for (const std::string secret : {"Müller", "M%C3%BCller", "4711", "q="}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

TEST(CustomerSearchTexts, AddressesLoseTheirQueryAndWhiteSpaceIsTrimmedAtBothEnds) {
    using app_core::trim_unicode_space;
    using app_core::without_address_queries;
    // The cut runs from the question mark to the next white space or quote and takes a fragment
    // such as "#top" along. A closing parenthesis does not end it, so the first text loses its
    // last character too. Addresses without a query and texts without an address stay as they are.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"error sending request for url (https://c.de/api/customers/search?q=M%C3%BCller)",
         "error sending request for url (https://c.de/api/customers/search"},
        {"Netzwerkfehler: http://127.0.0.1:8/x?q=Anna#top \"http://h/?n=1\" und https://h/p",
         "Netzwerkfehler: http://127.0.0.1:8/x \"http://h/\" und https://h/p"},
        {"Failed to connect to 127.0.0.1 port 1: Connection refused",
         "Failed to connect to 127.0.0.1 port 1: Connection refused"},
        {"", ""},
    };
    for (const auto& [in, out] : texts) EXPECT_EQ(without_address_queries(in), out) << in;

    // Covers white space beyond ASCII, such as U+0085 and U+2028, in mixed runs at both ends. A
    // no-break space between letters is kept, and a text made only of white space becomes empty.
    const std::vector<std::pair<std::string, std::string>> trims = {
        {"\u0085\u2028 Müller\u3000\u205f", "Müller"},
        {"a\u00a0b", "a\u00a0b"},
        {"\t\r\n", ""},
        {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is no white space
    };
    for (const auto& [in, out] : trims) EXPECT_EQ(trim_unicode_space(in), out) << in;
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
