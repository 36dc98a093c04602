#include "velmor_daveziz_lib/sentry_report/client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <asio.hpp>

#include "capture_server.hpp"
#include "manual_clock.hpp"
#include "test_support/platform.hpp"
#include "velmor_daveziz_lib/scrub/scrub.hpp"

namespace sr = velmor_daveziz_lib::sentry_report;
using capture::CaptureServer;
using test_clock::ManualClock;

namespace {

sr::ClientOptions options_for(const CaptureServer& server) {
    sr::ClientOptions o;
    o.dsn = *sr::parse_dsn(server.dsn());
    o.release = "1.0.0";
    o.environment = "prod";
    o.request_timeout = std::chrono::seconds(20);
    return o;
}

std::shared_ptr<sr::Client> make_client(sr::ClientOptions o) { return std::make_shared<sr::Client>(std::move(o)); }

sr::Event event_with(std::string message) {
    sr::Event e;
    e.message = std::move(message);
    return e;
}

// Fields the client makes itself, and the fixed wire words: not text from the program.
const std::set<std::string> kClientMade = {"event_id", "sent_at",         "timestamp", "start_timestamp",
                                           "started",  "trace_id",        "span_id",   "parent_span_id",
                                           "sid",      "instruction_addr"};

void expect_all_text_scrubbed(const nlohmann::json& j, const std::string& where) {
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        EXPECT_EQ(velmor_daveziz_lib::scrub::scrub_text(s), s) << where;
    } else if (j.is_array()) {
        for (std::size_t i = 0; i < j.size(); ++i)
            expect_all_text_scrubbed(j[i], where + "[" + std::to_string(i) + "]");
    } else if (j.is_object()) {
        for (const auto& [k, v] : j.items()) {
            if (!kClientMade.contains(k)) expect_all_text_scrubbed(v, where + "." + k);
        }
    }
}

}  // namespace

TEST(SentryClient, EnvelopeCarriesHeaderItemLengthsAndAuth) {
    CaptureServer server;
    auto client = make_client(options_for(server));
    const auto id = client->capture_event(event_with("Größe ä ö ü"));
    ASSERT_TRUE(id);
    ASSERT_TRUE(client->flush(capture::kPatience));
    ASSERT_TRUE(server.wait_for_requests(1));

    const auto request = server.requests().at(0);
    EXPECT_EQ(request.path, "/api/42/envelope/");
    EXPECT_EQ(request.content_type, "application/x-sentry-envelope");
    EXPECT_EQ(request.auth, fmt::format("Sentry sentry_version=7, sentry_client=velmor-daveziz.native/1.0.0, "
                                        "sentry_key={}",
                                        capture::kPublicKey));
    const auto env = capture::parse_envelope(request.body);
    EXPECT_EQ(env.header.at("event_id"), *id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_TRUE(env.header.at("sent_at").get<std::string>().ends_with("Z"));
    ASSERT_EQ(env.items.size(), 1u);
    EXPECT_EQ(env.items[0].header.at("type"), "event");
    // The length counts bytes: the umlauts take two each.
    EXPECT_EQ(env.items[0].header.at("length").get<std::size_t>(), env.items[0].payload.size());
    const auto& event = env.items[0].json;
    EXPECT_EQ(event.at("event_id"), *id);
    EXPECT_EQ(event.at("message"), "Größe ä ö ü");
    EXPECT_EQ(event.at("level"), "error");
    EXPECT_EQ(event.at("platform"), "native");
    EXPECT_EQ(event.at("release"), "1.0.0");
    EXPECT_EQ(event.at("environment"), "prod");
    EXPECT_EQ(event.at("sdk").at("name"), "velmor-daveziz.native");
}

TEST(SentryClient, NothingLeavesUnscrubbedWhateverTheCallerFilledIn) {
    CaptureServer server;
    auto o = options_for(server);
    o.traces_sampler = [](const sr::SamplingContext&) { return 1.0; };
    auto client = make_client(std::move(o));
    const std::vector<std::string> secrets = {"huber@praxis.at", "/home/huber/befund.pdf", "C:\\Praxis\\Huber",
                                              "1234567", "?access_token"};
    const std::string dirty =
        "Huber huber@praxis.at /home/huber/befund.pdf C:\\Praxis\\Huber\\x 1234567 "
        "https://cloud.velmor.de/a/b?access_token=geheim";

    client->set_tag("scope_tag", dirty);
    client->set_context("app", {{"note", dirty}, {"list", {dirty}}});
    client->add_breadcrumb(sr::Breadcrumb{.timestamp = {},
                                          .type = dirty,
                                          .category = dirty,
                                          .level = sr::Level::Warning,
                                          .message = dirty,
                                          .data = {{"k", dirty}}});
    sr::Event e = event_with(dirty);
    e.logger = dirty;
    e.culprit = dirty;
    e.transaction = dirty;
    e.server_name = dirty;
    e.user = sr::User{.id = dirty, .username = dirty, .email = dirty, .ip_address = {}};
    e.extra["x"] = dirty;
    e.tags["t"] = dirty;
    e.fingerprint = {dirty};
    e.contexts["c"] = {{"v", dirty}};
    e.debug_meta.images.push_back({{"code_file", dirty}});
    e.exceptions.push_back(sr::Exception{
        .type = dirty,
        .value = dirty,
        .module = dirty,
        .mechanism = sr::Mechanism{.type = dirty, .handled = false},
        .stacktrace = sr::Stacktrace{{{.function = dirty, .package = dirty, .instruction_addr = 0x7f00deadbeef}}}});
    ASSERT_TRUE(client->capture_event(e));

    auto tx = client->start_transaction(dirty, dirty);
    auto child = tx.start_child(dirty, dirty);
    child.set_tag("k", dirty);
    child.set_data("k", dirty);
    child.finish();
    tx.set_data("k", dirty);
    tx.finish();
    client->start_session();
    client->end_session(sr::SessionStatus::Exited);

    ASSERT_TRUE(client->flush(capture::kPatience));
    ASSERT_TRUE(server.wait_for_requests(4));
    for (const auto& request : server.requests()) {
        for (const auto& s : secrets) EXPECT_EQ(request.body.find(s), std::string::npos) << s << " in " << request.body;
        const auto env = capture::parse_envelope(request.body);
        expect_all_text_scrubbed(env.header, "header");
        for (const auto& item : env.items) {
            expect_all_text_scrubbed(item.json, item.header.at("type").get<std::string>());
        }
    }
    const auto events = server.items("event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("exception").at("values")[0].at("stacktrace").at("frames")[0].at("instruction_addr"),
              "0x7f00deadbeef");
    EXPECT_EQ(server.items("transaction").size(), 1u);
    EXPECT_EQ(server.items("session").size(), 2u);
}

TEST(SentryClient, FullQueueDropsTheNewestAndNeverWaits) {
    CaptureServer server;
    server.hold();
    auto o = options_for(server);
    o.queue_capacity = 4;
    auto client = make_client(std::move(o));

    ASSERT_TRUE(client->capture_event(event_with("in flight")));
    ASSERT_TRUE(server.wait_for_waiting(1));  // the first request hangs in the "network"
    std::vector<std::string> queued;
    for (int i = 0; i < 7; ++i) {
        const auto id = client->capture_event(event_with(fmt::format("queued {}", i)));
        if (id) queued.push_back(fmt::format("queued {}", i));
    }
    EXPECT_EQ(queued, (std::vector<std::string>{"queued 0", "queued 1", "queued 2", "queued 3"}));

    server.release();
    ASSERT_TRUE(client->flush(capture::kPatience));
    std::vector<std::string> arrived;
    for (const auto& e : server.items("event")) arrived.push_back(e.at("message"));
    EXPECT_EQ(arrived, (std::vector<std::string>{"in flight", "queued 0", "queued 1", "queued 2", "queued 3"}));
}

TEST(SentryClient, FailedRequestsAreDroppedAndSendingGoesOn) {
    struct Case {
        const char* name;
        int status;
        bool closed_port;
    };
    for (const Case c :
         {Case{"server error", 500, false}, Case{"unavailable", 503, false}, Case{"no service", 0, true}}) {
        std::string dsn;
        std::optional<CaptureServer> server;
        if (c.closed_port) {
            // A port that was just free: nothing listens there, the connection is refused.
            CaptureServer gone;
            dsn = gone.dsn();
        } else {
            server.emplace();
            server->respond(c.status);
            dsn = server->dsn();
        }
        sr::ClientOptions o;
        o.dsn = *sr::parse_dsn(dsn);
        o.release = "1.0.0";
        auto client = make_client(std::move(o));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(client->capture_event(event_with("x"))) << c.name;
        EXPECT_TRUE(client->flush(capture::kPatience)) << c.name;
        if (server) {
            EXPECT_EQ(server->requests().size(), 3u) << c.name;
        }
    }
}

TEST(SentryClient, TooManyRequestsPausesForRetryAfterOnTheClock) {
    CaptureServer server;
    ManualClock clock;
    auto o = options_for(server);
    o.clock = clock.fn();
    auto client = make_client(std::move(o));

    server.respond(429, {{"Retry-After", "30"}});
    ASSERT_TRUE(client->capture_event(event_with("first")));
    ASSERT_TRUE(client->flush(capture::kPatience));
    server.respond(200);

    clock.advance(std::chrono::seconds(29));
    ASSERT_TRUE(client->capture_event(event_with("during the pause")));
    ASSERT_TRUE(client->flush(capture::kPatience));
    EXPECT_EQ(server.requests().size(), 1u);

    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(client->capture_event(event_with("after the pause")));
    ASSERT_TRUE(client->flush(capture::kPatience));
    std::vector<std::string> arrived;
    for (const auto& e : server.items("event")) arrived.push_back(e.at("message"));
    EXPECT_EQ(arrived, (std::vector<std::string>{"first", "after the pause"}));
}

TEST(SentryClient, RetryAfterTakesWholeSecondsElseSixty) {
    using std::chrono::seconds;
    EXPECT_EQ(sr::HttpTransport::retry_after("30"), seconds(30));
    EXPECT_EQ(sr::HttpTransport::retry_after(" 5 "), seconds(5));
    EXPECT_EQ(sr::HttpTransport::retry_after("0"), seconds(0));
    EXPECT_EQ(sr::HttpTransport::retry_after(""), seconds(60));
    EXPECT_EQ(sr::HttpTransport::retry_after("1.5"), seconds(60));
    EXPECT_EQ(sr::HttpTransport::retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), seconds(60));
}

// A proxy on 127.0.0.1 that records the first request line of each connection and closes it: what
// a client asks a proxy for shows there, also for a tunnel (CONNECT) that TLS would go through.
class RecordingProxy {
public:
    RecordingProxy() {
        port_ = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RecordingProxy() {
        io_.stop();
        thread_.join();
    }
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    struct Connection {
        explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
        asio::ip::tcp::socket socket;
        std::string head;
        std::array<char, 512> buffer{};
    };

    void accept() {
        acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            read(std::make_shared<Connection>(std::move(socket)));
            accept();
        });
    }
    void read(std::shared_ptr<Connection> c) {
        c->socket.async_read_some(asio::buffer(c->buffer), [this, c](std::error_code ec, std::size_t n) {
            c->head.append(c->buffer.data(), n);
            if (!ec && c->head.find("\r\n") == std::string::npos) return read(c);
            c->socket.close();
            std::lock_guard lock(mutex_);
            lines_.push_back(c->head.substr(0, c->head.find("\r\n")));
        });
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// The service is reached through the proxy the environment names; plain http goes only to this
// machine, so an address elsewhere in clear is not sent at all, through a proxy or not.
TEST(SentryClient, ProxyComesFromTheEnvironment) {
    RecordingProxy proxy;
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    for (const char* scheme : {"https", "http"}) {
        sr::ClientOptions o;
        // The service's host does not resolve: only the proxy can take the request.
        o.dsn = *sr::parse_dsn(fmt::format("{}://{}@errors.invalid/42", scheme, capture::kPublicKey));
        o.release = "1.0.0";
        auto client = make_client(std::move(o));
        ASSERT_TRUE(client->capture_event(event_with("via proxy"))) << scheme;
        ASSERT_TRUE(client->flush(capture::kPatience)) << scheme;
    }
    ::unsetenv("https_proxy");
    ::unsetenv("http_proxy");
    EXPECT_EQ(proxy.lines(), std::vector<std::string>{"CONNECT errors.invalid:443 HTTP/1.1"});
}

TEST(SentryClient, ScopeKeepsTheNewest100BreadcrumbsForLaterEvents) {
    CaptureServer server;
    auto client = make_client(options_for(server));
    for (int i = 0; i < 105; ++i) {
        client->add_breadcrumb(sr::Breadcrumb{.timestamp = {},
                                              .type = {},
                                              .category = "log",
                                              .level = sr::Level::Warning,
                                              .message = fmt::format("b{}", i),
                                              .data = {}});
    }
    client->set_tag("os", "linux");
    sr::Event e = event_with("x");
    e.tags["os"] = "own";
    ASSERT_TRUE(client->capture_event(e));
    ASSERT_TRUE(client->flush(capture::kPatience));
    const auto event = server.items("event").at(0);
    const auto& crumbs = event.at("breadcrumbs").at("values");
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs.front().at("message"), "b5");
    EXPECT_EQ(crumbs.back().at("message"), "b104");
    EXPECT_EQ(crumbs.back().at("level"), "warning");
    EXPECT_EQ(event.at("tags").at("os"), "own");  // the event's own tag wins over the scope's
}

TEST(SentryClient, TransactionsCarryTheirFinishedChildren) {
    CaptureServer server;
    double rate = 1.0;
    auto o = options_for(server);
    o.traces_sampler = [&](const sr::SamplingContext& c) {
        EXPECT_EQ(c.name, c.name == "unsampled" ? "unsampled" : "job.dispatch");
        return c.name == "unsampled" ? 0.0 : rate;
    };
    auto client = make_client(std::move(o));

    auto skipped = client->start_transaction("unsampled", "x");
    EXPECT_FALSE(skipped.sampled());
    skipped.start_child("y").finish();
    skipped.finish();

    auto tx = client->start_transaction("job.dispatch", "proxy_core::engine");
    auto done = tx.start_child("result.upload", "proxy_core::upload");
    auto open = tx.start_child("never.finished");
    done.finish();
    tx.finish();
    tx.finish();  // a second finish sends nothing
    open.finish();
    ASSERT_TRUE(client->flush(capture::kPatience));

    const auto txs = server.items("transaction");
    ASSERT_EQ(txs.size(), 1u);
    const auto& t = txs[0];
    EXPECT_EQ(t.at("type"), "transaction");
    EXPECT_EQ(t.at("transaction"), "job.dispatch");
    const auto& trace = t.at("contexts").at("trace");
    EXPECT_EQ(trace.at("op"), "proxy_core::engine");
    EXPECT_EQ(trace.at("trace_id").get<std::string>().size(), 32u);
    ASSERT_EQ(t.at("spans").size(), 1u);
    EXPECT_EQ(t.at("spans")[0].at("op"), "result.upload");
    EXPECT_EQ(t.at("spans")[0].at("description"), "proxy_core::upload");
    EXPECT_EQ(t.at("spans")[0].at("parent_span_id"), trace.at("span_id"));
    EXPECT_EQ(t.at("spans")[0].at("trace_id"), trace.at("trace_id"));
}

TEST(SentryClient, SessionStartsAndEndsExitedWithItsErrorCount) {
    CaptureServer server;
    auto client = make_client(options_for(server));
    client->start_session();
    ASSERT_TRUE(client->capture_event(event_with("x")));
    client->start_session();  // ends the running one first
    client->end_session(sr::SessionStatus::Exited);
    client->end_session(sr::SessionStatus::Exited);  // none running: nothing sent
    ASSERT_TRUE(client->flush(capture::kPatience));

    const auto sessions = server.items("session");
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_EQ(sessions[0].at("init"), true);
    EXPECT_EQ(sessions[0].at("status"), "ok");
    EXPECT_EQ(sessions[0].at("attrs").at("release"), "1.0.0");
    EXPECT_EQ(sessions[1].at("sid"), sessions[0].at("sid"));
    EXPECT_EQ(sessions[1].at("status"), "exited");
    EXPECT_EQ(sessions[1].at("errors"), 1);
    EXPECT_TRUE(sessions[1].contains("duration"));
    EXPECT_NE(sessions[2].at("sid"), sessions[0].at("sid"));
    EXPECT_EQ(sessions[3].at("status"), "exited");
    EXPECT_EQ(sessions[3].at("errors"), 0);
}

TEST(SentryClient, ClosedClientDropsEverything) {
    CaptureServer server;
    auto client = make_client(options_for(server));
    client->close(std::chrono::milliseconds(0));
    EXPECT_FALSE(client->capture_event(event_with("late")));
    client->start_session();
    EXPECT_FALSE(client->session_running());
    EXPECT_TRUE(server.requests().empty());
}
