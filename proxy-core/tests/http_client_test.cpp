/*
 * Drives the HTTP client against fake servers on the loopback interface and checks both ends of
 * each exchange. A test scripts answers by method and path, performs a request, then compares what
 * the caller got with what the server recorded. Failures come on two levels: the result holds an
 * error when no usable answer arrived, while a fault met in reading the body sits in the answer's
 * own body. A script must stand before the request that meets it. A server's recordings add up
 * over a whole test, so the loops look at the last entry or at totals after the loop.
 */
#include "proxy_core/http/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "proxy_core/async/task.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "support/async_runtime.hpp"
#include "test_support/fake_cloud.hpp"

namespace {

using namespace proxy_core::http;
using fake_cloud::Answer;
using fake_cloud::FakeCloud;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so scripts and recorded requests of one test are
// not seen by the next.
class HttpClientTest : public ::testing::Test {
protected:
    // Declared before the client and therefore destroyed after it: the server outlives the client
    // that talks to it.
    FakeCloud cloud;
    // The clock is fixed so that the time stamped on an answer can be compared exactly; the other
    // settings keep their defaults.
    Client client{Settings{.clock = [] { return std::int64_t{1'700'000'000}; }}};

    // Joined without a separator, so a path has to begin with a slash.
    std::string url(const std::string& path) const { return cloud.base_url() + path; }
};

// Compares the request with what the server recorded, byte for byte, since an encoding slip would
// still give a 201 here.
TEST_F(HttpClientTest, SendsMethodPathQueryHeadersAndFormBodyExactly) {
    cloud.script("POST", "/form", {Answer::json(201, {{"ok", true}})});
    // The value holds the characters that matter to a query: "ü" is two bytes in UTF-8 and becomes
    // %C3%BC, the space becomes "+", and "&" must become %26 or it would split the pair in two.
    Request request{.method = Method::Post, .url = with_query(url("/form"), {{"q", "Müller & Söhne"}, {"n", "1"}})};
    // The empty secret has to stay in the body as "client_secret=", and the plus in "b+c" has to
    // become %2B, because a bare plus is read back as a space.
    request.bearer("geheim").form({{"client_id", "abc"}, {"client_secret", ""}, {"scope", "a b+c"}});
    auto response = client.perform(request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body.value(), R"({"ok":true})");
    // Taken from the fixture's clock, not from the server.
    EXPECT_EQ(response->headers_at, 1'700'000'000);

    const auto seen = cloud.requests_to("POST", "/form");
    // An assertion rather than an expectation: the lines below index the first entry, which must
    // exist.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "q=M%C3%BCller+%26+S%C3%B6hne&n=1");
    EXPECT_EQ(seen[0].body, "client_id=abc&client_secret=&scope=a+b%2Bc");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer geheim");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The client adds no User-Agent of its own when the request names none.
    EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
}

// What arrives for each misbehaviour of a server: a failure before the answer is a transport error,
// one while its body is read is carried in the answer. The endless body meets a small cap of its
// request, so that the case does not hang on how fast 16 MiB travel on a loaded machine (the
// settings' cap is the next test's).
TEST_F(HttpClientTest, EachFaultOfTheServerIsAClearErrorWithinTheTimeLimit) {
    // One fault and the level at which it must show. With `answered` false, `kind` is the
    // transport error's; with it true and nothing to skip, `kind` is the body's error; with a
    // skipped status it is not looked at.
    struct Case {
        const char* name;
        Answer answer;
        // Statuses whose body the client is told not to read.
        std::vector<long> skip;
        bool answered;  // the status line and headers arrived
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"endless body", Answer::endless_body(), {}, true, ErrorKind::TooLarge},
        {"endless body of a skipped status", Answer::endless_body(), {200}, true, ErrorKind::Other /*no error*/},
        {"cut body", Answer::cut_body(), {}, true, ErrorKind::Other},
        {"hang", Answer::hang(), {}, false, ErrorKind::Timeout},
        {"dropped connection", Answer::drop(), {}, false, ErrorKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is the same in each round, so the request has to meet the answer scripted just
        // before it.
        cloud.script("GET", "/fault", {c.answer});
        // The time limit is what ends the hanging case; the cap of 65536 bytes is what ends the
        // endless one, which would otherwise run on to the settings' larger cap.
        auto response = client.perform(
            Request{.url = url("/fault"), .timeout = 1500ms, .skip_body_for = c.skip, .body_cap = 64 * 1024});
        // The message is chosen by a condition because error() may be read only when there is no
        // value.
        ASSERT_EQ(response.has_value(), c.answered) << (response ? "" : response.error().message);
        if (!response) {
            EXPECT_EQ(response.error().kind, c.kind) << response.error().message;
            continue;
        }
        EXPECT_EQ(response->status, 200);
        // Skipping is no failure: the body is an empty text with a flag beside it, although this
        // server would have gone on sending for ever.
        if (!c.skip.empty()) {
            EXPECT_TRUE(response->body_skipped);
            EXPECT_EQ(response->body.value(), "");
        } else {
            // The status line was good, so the answer stands and only its body holds the error.
            ASSERT_FALSE(response->body.has_value());
            EXPECT_EQ(response->body.error().kind, c.kind) << response->body.error().message;
        }
    }
}

// The cap is inclusive: with a cap of 10, ten bytes pass and the eleventh turns the body into an
// error.
TEST_F(HttpClientTest, BodiesAreReadUpToTheCapAndNoFurther) {
    // A client of its own, since the cap under test is the one in the settings and no request here
    // overrides it.
    Client small{Settings{.body_cap = 10}};
    cloud.script("GET", "/ten", {Answer::text(200, "0123456789")});
    cloud.script("GET", "/eleven", {Answer::text(200, "0123456789A")});
    EXPECT_EQ(small.perform(Request{.url = url("/ten")})->body.value(), "0123456789");
    auto over = small.perform(Request{.url = url("/eleven")});
    // Too long a body does not undo the answer: it has a value, and the error is found one level
    // down.
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->body.error().kind, ErrorKind::TooLarge);
}

TEST_F(HttpClientTest, AddressesThatCannotBeUsedAreRefusedBeforeAnyConnection) {
    struct Case {
        std::string url;
        ErrorKind kind;
    };
    FakeCloud closed_later;
    const std::string closed_port = std::to_string(closed_later.port());
    // A private network address counts as foreign just like a public name, and a scheme other than
    // http or https is refused even for loopback. The last entry has a valid address and fails
    // later, hence its different kind.
    const std::vector<Case> cases = {
        {"http://cloud.velmor.de/api", ErrorKind::InvalidAddress},
        {"http://10.0.0.1/api", ErrorKind::InvalidAddress},
        {"ftp://127.0.0.1/api", ErrorKind::InvalidAddress},
        {"kein url", ErrorKind::InvalidAddress},
        // TLS to a server that speaks plain http: the handshake fails, nothing is sent in clear.
        {"https://127.0.0.1:" + std::to_string(cloud.port()) + "/api", ErrorKind::Connect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = client.perform(Request{.url = c.url, .timeout = 5s});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, c.kind) << response.error().message;
    }
    // The https case does reach this server's port, so the check also says that a failed handshake
    // is not recorded as a request.
    EXPECT_TRUE(cloud.requests().empty());
}

TEST(HttpClient, AClosedPortIsAConnectError) {
    std::string base;
    {
        // Lives only for this block: its destructor closes the port, which leaves an address that
        // was valid a moment ago and now has no listener.
        FakeCloud gone;
        base = gone.base_url();
    }
    // Needs no fixture: default settings and no running server.
    Client client;
    auto response = client.perform(Request{.url = base + "/me", .timeout = 5s});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Connect) << response.error().message;
}

// Both directions in one test, so that a client which drops the token on every redirect fails just
// as one that always sends it.
TEST_F(HttpClientTest, TheBearerTokenFollowsARedirectOnlyToTheSameHostAndPort) {
    // Runs on the same host as the first server and differs by port alone, which must be enough to
    // withhold the token.
    FakeCloud other;
    other.script("GET", "/landed", {Answer::text(200, "drüben")});
    cloud.script("GET", "/away", {Answer::redirect(302, other.base_url() + "/landed")});
    // A relative target, resolved against the address just asked, stays on the same host and port.
    cloud.script("GET", "/here", {Answer::redirect(307, "/landed")});
    cloud.script("GET", "/landed", {Answer::text(200, "hier")});

    auto away = client.perform(Request{.url = url("/away")}.bearer("geheim"));
    ASSERT_TRUE(away.has_value());
    EXPECT_EQ(away->body.value(), "drüben");
    ASSERT_EQ(other.requests().size(), 1u);
    // The redirect itself is followed, as the body above shows; only the token stays behind.
    EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);

    auto here = client.perform(Request{.url = url("/here")}.bearer("geheim"));
    ASSERT_TRUE(here.has_value());
    EXPECT_EQ(here->body.value(), "hier");
    EXPECT_EQ(cloud.requests_to("GET", "/landed").at(0).header("Authorization"), "Bearer geheim");
}

// A POST's redirect keeps its body and token with their origin: a 307 or 308 of the same origin
// is followed with both, a redirect elsewhere is refused and named, and a 301, 302 or 303 (which
// would become a GET) is the POST's answer, never its success.
TEST_F(HttpClientTest, APostFollowsA307Or308OfItsOwnOriginWithItsBody) {
    // Scripted once for all four rounds below.
    cloud.script("POST", "/landed", {Answer::json(200, {{"ok", true}})});
    for (const int status : {307, 308}) {
        // The same place written as a path and as a full address: an absolute target must not
        // count as foreign merely for naming its host.
        for (const std::string& target : {std::string("/landed"), url("/landed")}) {
            SCOPED_TRACE(std::to_string(status) + " to " + target);
            cloud.script("POST", "/post", {Answer::redirect(status, target)});
            Request request{.method = Method::Post, .url = url("/post")};
            request.bearer("geheim").form({{"refresh_token", "ref-1"}});
            auto response = client.perform(request);
            ASSERT_TRUE(response.has_value()) << response.error().message;
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body.value(), R"({"ok":true})");
            // Holds the requests of the earlier rounds too, so the one just made is the last.
            const auto landed = cloud.requests_to("POST", "/landed");
            ASSERT_FALSE(landed.empty());
            EXPECT_EQ(landed.back().body, "refresh_token=ref-1");
            EXPECT_EQ(landed.back().header("Authorization"), "Bearer geheim");
            EXPECT_EQ(landed.back().header("Content-Type"), "application/x-www-form-urlencoded");
        }
    }
    // Two statuses times two spellings of the target make four arrivals, each still a POST; a
    // switch to GET would show in the count below.
    EXPECT_EQ(cloud.count("POST", "/landed"), 4u);
    EXPECT_EQ(cloud.count("GET", "/landed"), 0u);
}

// Refusal is an error and not an answer, so a caller cannot take the redirect's status for the
// outcome of its POST.
TEST_F(HttpClientTest, APostRedirectedToAnotherOriginIsRefusedAndNamesItsHost) {
    FakeCloud elsewhere;
    // Both methods are scripted, so that a redirect wrongly followed, as POST or as GET, would
    // succeed and be recorded rather than fail for another reason.
    elsewhere.script("POST", "/landed", {Answer::json(200, {{"ok", true}})});
    elsewhere.script("GET", "/landed", {Answer::json(200, {{"ok", true}})});
    const std::string other_port = "127.0.0.1:" + std::to_string(elsewhere.port());
    struct Case {
        std::string target;
        std::string named;  // host and port in the text
    };
    // The last target gives no port, and the message must still name one: 443, the default of
    // https.
    const std::vector<Case> targets = {
        {elsewhere.base_url() + "/landed", other_port},
        // The same machine under another name, or another port, is another origin.
        {"http://localhost:" + std::to_string(cloud.port()) + "/landed", "localhost:" + std::to_string(cloud.port())},
        {"https://cloud.velmor.invalid/landed", "cloud.velmor.invalid:443"},
    };
    // The 301, 302 and 303 are here as well: to a foreign origin they are refused like the others,
    // whereas within the same origin they are handed back as the answer.
    for (const int status : {301, 302, 303, 307, 308}) {
        for (const auto& c : targets) {
            SCOPED_TRACE(std::to_string(status) + " to " + c.target);
            cloud.script("POST", "/post", {Answer::redirect(status, c.target)});
            Request request{.method = Method::Post, .url = url("/post")};
            request.bearer("geheim").form({{"refresh_token", "ref-1"}});
            auto response = client.perform(request);
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, ErrorKind::Redirect);
            EXPECT_EQ(response.error().message, "Weiterleitung zu einem anderen Server abgelehnt: " + c.named);
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty());
    // The "localhost" target leads to this very server, so a wrongly followed redirect would show
    // here and not at the other one.
    EXPECT_EQ(cloud.count("POST", "/landed") + cloud.count("GET", "/landed"), 0u);
}

TEST_F(HttpClientTest, APostsSeeOtherOfItsOwnOriginIsItsAnswerNotASuccess) {
    cloud.script("GET", "/landed", {Answer::json(200, {{"ok", true}})});
    // Scripted for POST too, so that a client repeating the POST is caught as surely as one that
    // turns it into a GET.
    cloud.script("POST", "/landed", {Answer::json(200, {{"ok", true}})});
    for (const int status : {301, 302, 303}) {
        SCOPED_TRACE(status);
        cloud.script("POST", "/post", {Answer::redirect(status, "/landed")});
        Request request{.method = Method::Post, .url = url("/post")};
        request.bearer("geheim").json(R"({"a":1})");
        auto response = client.perform(request);
        // The redirect comes back as a value with its own status; callers have to ask success()
        // and must not take the presence of an answer for it.
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->status, status);
        EXPECT_FALSE(response->success());
    }
    EXPECT_EQ(cloud.count("POST", "/landed") + cloud.count("GET", "/landed"), 0u);
}

// Fixes the limit from both sides and for both methods: a chain of exactly ten arrives, an endless
// one fails.
TEST_F(HttpClientTest, TenRedirectsAreFollowedAndTheEleventhEndsTheExchange) {
    // Links /hop0 to /hop1 and so on up to /hop9 to /hop10, which makes ten redirects before the
    // final answer.
    for (int i = 0; i < 10; ++i) {
        cloud.script("POST", "/hop" + std::to_string(i), {Answer::redirect(307, "/hop" + std::to_string(i + 1))});
        cloud.script("GET", "/hop" + std::to_string(i), {Answer::redirect(302, "/hop" + std::to_string(i + 1))});
    }
    cloud.script("POST", "/hop10", {Answer::json(201, {{"ok", true}})});
    cloud.script("GET", "/hop10", {Answer::json(200, {{"ok", true}})});
    // Each loop uses a status its method follows: a POST goes on after a 308 but would stop at a
    // 301, so the counts below would not be reached.
    cloud.script("POST", "/loop", {Answer::redirect(308, "/loop")});
    cloud.script("GET", "/loop", {Answer::redirect(301, "/loop")});
    const std::string authority = "127.0.0.1:" + std::to_string(cloud.port());
    for (const Method method : {Method::Post, Method::Get}) {
        Request ten{.method = method, .url = url("/hop0")};
        if (method == Method::Post) ten.json("{}");
        auto arrived = client.perform(ten);
        ASSERT_TRUE(arrived.has_value()) << arrived.error().message;
        // The two ends answer with different statuses, so a 201 shows that the POST was still a
        // POST after ten hops.
        EXPECT_EQ(arrived->status, method == Method::Post ? 201 : 200);

        Request loop{.method = method, .url = url("/loop")};
        if (method == Method::Post) loop.json("{}");
        auto looped = client.perform(loop);
        ASSERT_FALSE(looped.has_value());
        // The text names host and port only, without the path that looped.
        EXPECT_EQ(looped.error().message, "Zu viele Weiterleitungen von " + authority);
    }
    // The first request and ten followed redirects reach the server; the redirect in the eleventh
    // answer is not followed.
    EXPECT_EQ(cloud.count("POST", "/loop"), 11u);
    EXPECT_EQ(cloud.count("GET", "/loop"), 11u);
}

// The plain-http rule holds for an address a server sends back as for the first one: a name that
// only looks local is refused before any connection, also when it would reach this machine.
TEST_F(HttpClientTest, ARedirectToPlainHttpOutsideLoopbackIsRefused) {
    cloud.script("GET", "/landed", {Answer::text(200, "hier")});
    // The targets carry this server's own port, so that "LOCALHOST", where it resolves to this
    // machine, would land here if it were let through.
    const std::string port = std::to_string(cloud.port());
    // Each name defeats a looser test: one that ignores case, one that looks for a leading "127.",
    // one that looks for the whole loopback address as a prefix, and one that lets private
    // networks pass.
    for (const std::string host : {"LOCALHOST", "127.evil.example", "127.0.0.1.evil.example", "10.0.0.1"}) {
        SCOPED_TRACE(host);
        cloud.script("GET", "/away", {Answer::redirect(302, "http://" + host + ":" + port + "/landed")});
        auto response = client.perform(Request{.url = url("/away"), .timeout = 5s});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, ErrorKind::InvalidAddress);
        EXPECT_EQ(response.error().message, "Unverschlüsseltes HTTP ist nur für lokale Adressen erlaubt");
    }
    // The first hop was answered, so only this count shows that the second was never made.
    EXPECT_EQ(cloud.count("GET", "/landed"), 0u);
}

// With a sink, a success's bytes go to the caller piece by piece and the answer's own body stays
// empty.
TEST_F(HttpClientTest, ASinkTakesTheBodyOfASuccessUnderTheRequestsCap) {
    cloud.script("GET", "/package", {Answer::text(200, "0123456789")});
    cloud.script("GET", "/missing", {Answer::text(404, "weg")});
    std::string received;
    // Appends, because a body may come in several pieces, and returns true to ask for more. It
    // refers to `received`, which must outlive each request that uses it.
    const BodySink collect = [&received](std::string_view piece) {
        received.append(piece);
        return true;
    };

    // The body is exactly as long as the cap, which is still allowed.
    auto whole = client.perform(Request{.url = url("/package"), .body_cap = 10, .sink = collect});
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->body.value(), "");
    EXPECT_EQ(received, "0123456789");

    // The sink only appends, so the text of the earlier request has to be emptied first.
    received.clear();
    // One byte under the body's length. What the sink was given before the error is not checked: a
    // caller must treat it as incomplete.
    auto too_large = client.perform(Request{.url = url("/package"), .body_cap = 9, .sink = collect});
    ASSERT_TRUE(too_large.has_value());
    EXPECT_EQ(too_large->body.error().kind, ErrorKind::TooLarge);
    EXPECT_EQ(too_large->body.error().message, "Antwort größer als 9 Bytes");

    // An error answer's body is the answer's, not the package.
    received.clear();
    auto missing = client.perform(Request{.url = url("/missing"), .sink = collect});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->reason, "Not Found");
    EXPECT_EQ(missing->body.value(), "weg");
    EXPECT_EQ(received, "");

    // A sink that returns false ends the reading: the answer remains, its body is an error. The
    // kind of that error is left open here.
    auto refused = client.perform(Request{.url = url("/package"), .sink = [](std::string_view) { return false; }});
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->body.has_value());
}

TEST_F(HttpClientTest, TheFinalAnswersHeadersAreKept) {
    Answer limited = Answer::text(429, "langsam");
    // The spaces belong to the test: the value must come back trimmed, as "30".
    limited.headers.emplace_back("Retry-After", " 30 ");
    // Gives the exchange two sets of headers; only those of the second answer may be visible
    // afterwards.
    cloud.script("GET", "/limited", {Answer::redirect(307, "/limited2")});
    cloud.script("GET", "/limited2", {limited});
    auto response = client.perform(Request{.url = url("/limited")});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 429);
    // Asked for in lower case although sent as "Retry-After": header names compare without regard
    // to case.
    EXPECT_EQ(response->header("retry-after"), "30");
    EXPECT_EQ(response->header("Location"), std::nullopt);  // the redirect's, not the answer's
    EXPECT_EQ(response->header("X-Nicht-Da"), std::nullopt);
}

// What staff read when no answer comes: the cause in German with the address; curl's own text is
// in the log only.
TEST(HttpClientFailures, EachCommonCauseIsNamedInGermanWithTheAddress) {
    FakeCloud plain;
    plain.script("GET", "/drop", {Answer::drop()});
    plain.script("GET", "/hang", {Answer::hang()});
    std::string closed;
    {
        // Gone at the end of the block, which leaves a port with no listener for the first case.
        FakeCloud gone;
        closed = "127.0.0.1:" + std::to_string(gone.port());
    }
    const std::string open = "127.0.0.1:" + std::to_string(plain.port());
    struct Case {
        std::string url;
        std::string text;
    };
    // One cause for each stage of an exchange: connecting, looking up the name, the TLS handshake,
    // an answer broken off, and none in time. Names under ".invalid" are reserved and do not
    // resolve; the TLS case speaks to a server of plain http.
    const std::vector<Case> cases = {
        {"http://" + closed + "/me", "Server " + closed + " nicht erreichbar"},
        {"https://velmor-cloud.invalid/me", "Servername velmor-cloud.invalid nicht auflösbar"},
        {"https://" + open + "/me", "Sichere Verbindung (TLS) zu " + open + " fehlgeschlagen"},
        {"http://" + open + "/drop", "Verbindung zu " + open + " unterbrochen"},
        {"http://" + open + "/hang", "Server " + open + " antwortet nicht rechtzeitig"},
    };
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // New in each round, so that an event logged for an earlier case cannot satisfy the search
        // below.
        proxy_core::log::CaptureLogs logs;
        // Bounds the hanging case; the cause named there is this limit running out.
        auto response = client.perform(Request{.url = c.url, .timeout = 1500ms});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().message, c.text);
        const auto events = logs.events();
        const auto logged = std::find_if(events.begin(), events.end(),
                                         [](const auto& e) { return e.message == "HTTP-Anfrage fehlgeschlagen"; });
        // Must hold before the iterator is dereferenced below.
        ASSERT_NE(logged, events.end());
        // The log has to carry a detail that is present and differs from the caller's text; its
        // wording belongs to the library and is not fixed.
        EXPECT_NE(logged->field("detail")->text(), "");
        EXPECT_NE(logged->field("detail")->text(), c.text);
    }
    // A body cut off in the middle is named the same way, in the answer.
    plain.script("GET", "/cut", {Answer::cut_body()});
    // The status line arrived before the cut, so the same text is found in the body's error and
    // not in the result's.
    auto cut = client.perform(Request{.url = "http://" + open + "/cut"});
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->body.error().message, "Verbindung zu " + open + " unterbrochen");
}

// Cancelling the task must reach the transfer itself, not just the coroutine that waits for it.
TEST_F(HttpClientTest, AbortingTheAwaitingTaskEndsAHangingRequestAtOnce) {
    async_test::Runtime rt;
    cloud.script("GET", "/hang", {Answer::hang()});
    std::atomic<bool> resumed{false};
    // The coroutine takes what it uses as parameters: a lambda's captures die with the temporary.
    auto task = proxy_core::async::spawn(rt.executor(),
                                         [](Client c, std::string u, std::atomic<bool>& done) -> asio::awaitable<void> {
                                             // Ten minutes, so that the request's own limit cannot
                                             // be what ends it within the test's patience.
                                             Request request{.url = u, .timeout = 600s};
                                             (void)co_await c.send(std::move(request));
                                             done = true;
                                         }(client, url("/hang"), resumed));
    // Waits until the server has the request; an abort before that could end a task that had not
    // sent anything and prove nothing.
    ASSERT_TRUE(cloud.wait_for("GET", "/hang", 1));
    task.abort();
    // True only if the task ended within the patience given.
    EXPECT_TRUE(task.join_blocking(async_test::kPatience));
}

TEST(HttpHelpers, EncodingAndAddressRules) {
    // Letters, digits and "-._*" stay as they are, the space becomes "+", and the rest is escaped
    // byte by byte: "~" is not spared, and "ä" gives two escapes for its two UTF-8 bytes.
    EXPECT_EQ(form_encode("aZ09-._*~ /?&=%ä"), "aZ09-._*%7E+%2F%3F%26%3D%25%C3%A4");
    // Without pairs no question mark is added.
    EXPECT_EQ(with_query("http://h/p", {}), "http://h/p");
    EXPECT_EQ(with_query("http://h/p", {{"a", "1"}, {"b", "x y"}}), "http://h/p?a=1&b=x+y");
    // The fragment after the query goes as well.
    EXPECT_EQ(without_query("https://h/p?social_number=123#f"), "https://h/p");
    EXPECT_EQ(without_query("https://h/p"), "https://h/p");
    // The whole 127.x.x.x range counts, and the IPv6 address is expected in its brackets, as it
    // stands in a URL.
    for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "[::1]"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    // The host must be four numbers and nothing else, so a non-numeric last part or a longer name
    // is refused; the comparison with "localhost" is exact, capitals included, and an empty host
    // is not local.
    for (const char* host : {"127.0.0.1.evil.de", "128.0.0.1", "localhost.de", "[::2]", "", "127.0.0.x",
                             "127.evil.example", "LOCALHOST"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

// Where a request may go as its first address: the rule every user of the client shares.
TEST(HttpHelpers, PlainHttpOnlyToALoopbackHost) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // With https the host does not matter, not even one that imitates loopback. With http the host
    // decides, after the port has been taken off; any other scheme is refused.
    const Case cases[] = {
        {"https://cloud.velmor.de/api", true},   {"https://127.evil.example/api", true},
        {"http://localhost:8080/api", true},     {"http://127.0.0.1/api", true},
        {"http://127.1.2.3:1/api", true},        {"http://[::1]:1/api", true},
        {"http://LOCALHOST/api", false},         {"http://127.evil.example/api", false},
        {"http://127.0.0.1.evil.de/api", false}, {"http://localhost.de/api", false},
        {"http://10.0.0.1/api", false},          {"http://[::2]/api", false},
        {"ftp://127.0.0.1/api", false},          {"kein url", false},
    };
    for (const auto& c : cases) {
        const auto checked = check_address(c.url);
        EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
        // Guards the line below, since error() may be read only on a refusal.
        if (!checked) {
            EXPECT_EQ(checked.error().kind, ErrorKind::InvalidAddress) << c.url;
        }
    }
    EXPECT_EQ(check_address("http://127.evil.example/").error().message,
              "Unverschlüsseltes HTTP ist nur für lokale Adressen erlaubt");
}

}  // namespace
