// The error-report client: a scope (tags, contexts, the newest breadcrumbs, the session), capture
// of error events, performance spans as transactions, and the transport that sends them.
//
// Contract:
//   * capture_event() fills what the event lacks (event id, time, platform, release, environment,
//     the scope's tags that the event does not set itself, the scope's contexts, and the scope's
//     breadcrumbs when the event carries none), runs before_send, and hands the envelope to the
//     transport. It never waits for the network. Without before_send's consent nothing is sent.
//   * add_breadcrumb() runs before_breadcrumb; a kept breadcrumb joins the scope, which keeps the
//     newest max_breadcrumbs (100) of them.
//   * start_transaction() asks traces_sampler once, at the start of the root span; an unsampled
//     transaction and all its children record nothing. Children finished before their root are
//     sent with it; the root's finish() runs before_send_transaction and sends. finish() is
//     idempotent; a span that is never finished is never sent.
//   * start_session() ends a running session (exited) and starts a new one, sending its first
//     update; end_session() sends the final update with the status and the number of error events
//     captured during it. Session updates go out without hooks: they carry no text of their own but
//     release and environment.
//   * close(limit) waits at most `limit` for what is being sent, then stops the transport; every
//     later capture is dropped. The hooks run on the calling thread, never under the scope's lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmor_daveziz_lib/sentry_report/dsn.hpp"
#include "velmor_daveziz_lib/sentry_report/envelope.hpp"
#include "velmor_daveziz_lib/sentry_report/event.hpp"
#include "velmor_daveziz_lib/sentry_report/transport.hpp"

namespace velmor_daveziz_lib::sentry_report {

struct SamplingContext {
    std::string name;
    std::string op;
};

using BeforeSend = std::function<std::optional<Event>(Event)>;
using BeforeBreadcrumb = std::function<std::optional<Breadcrumb>(Breadcrumb)>;
using TracesSampler = std::function<double(const SamplingContext&)>;
using BeforeSendTransaction = std::function<std::optional<Transaction>(Transaction)>;
using WallClock = std::function<Timestamp()>;

struct ClientOptions {
    Dsn dsn;
    std::string release;
    std::optional<std::string> environment;
    std::size_t max_breadcrumbs = 100;
    BeforeSend before_send;
    BeforeBreadcrumb before_breadcrumb;
    TracesSampler traces_sampler;  // none: no transaction is recorded
    BeforeSendTransaction before_send_transaction;
    std::size_t queue_capacity = 64;
    std::chrono::milliseconds request_timeout{30'000};
    MonotonicClock clock;  // the transport's pauses; steady_clock when empty
    WallClock wall_clock;  // event and span times; system_clock when empty
};

class Client;

// A running span. Copies refer to the same span; an empty Span records nothing.
class Span {
public:
    Span() = default;
    Span start_child(std::string op, std::optional<std::string> description = std::nullopt) const;
    void set_tag(std::string key, std::string value) const;
    void set_data(std::string key, nlohmann::json value) const;
    void set_status(std::string status) const;
    void finish() const;
    bool sampled() const { return state_ != nullptr; }

private:
    friend class Client;
    struct TransactionState;
    Span(std::shared_ptr<TransactionState> state, std::size_t index) : state_(std::move(state)), index_(index) {}

    std::shared_ptr<TransactionState> state_;
    std::size_t index_ = 0;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The event id when the event was handed to the transport; none when a hook dropped or held it,
    // the queue was full or the client is closed.
    std::optional<std::string> capture_event(Event event);
    void add_breadcrumb(Breadcrumb breadcrumb);
    void set_tag(std::string key, std::string value);
    void set_context(std::string key, nlohmann::json value);

    Span start_transaction(std::string name, std::string op);

    void start_session();
    void end_session(SessionStatus status);
    bool session_running() const;

    bool flush(std::chrono::milliseconds limit);
    void close(std::chrono::milliseconds limit);

    const ClientOptions& options() const { return options_; }
    std::vector<Breadcrumb> breadcrumbs() const;

private:
    friend class Span;
    struct Session {
        SessionUpdate update;
        std::chrono::steady_clock::time_point started;
    };

    void send_transaction(Transaction transaction);
    void send_session(const SessionUpdate& update);
    bool enqueue(std::string_view event_id, std::vector<EnvelopeItem> items);
    Timestamp now() const;
    Sdk sdk() const;

    ClientOptions options_;
    std::unique_ptr<HttpTransport> transport_;

    mutable std::mutex mutex_;  // guards the scope and closed_
    std::map<std::string, std::string> tags_;
    std::map<std::string, nlohmann::json> contexts_;
    std::vector<Breadcrumb> breadcrumbs_;
    std::optional<Session> session_;
    bool closed_ = false;
};

// 32 lower-case hexadecimal digits of a new random UUID: event and trace ids.
std::string new_hex_id();

}  // namespace velmor_daveziz_lib::sentry_report
