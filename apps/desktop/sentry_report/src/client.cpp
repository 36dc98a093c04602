/*
 * Gathers reports and hands them to the HTTP transport as envelopes. An error event is completed
 * with the client's tags, contexts and breadcrumbs under mutex_, passes the before_send hook
 * outside it, and is then serialized and queued. Spans share one transaction state with a lock of
 * its own; finishing the root copies the finished spans out and sends them through the client. A
 * session is opened with one update and ended with another that carries its error count and
 * duration. Once closed_ is set, enqueue() refuses everything, so a session must be ended before
 * close() for its last update to go out.
 */
#include "velmor_daveziz_lib/sentry_report/client.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "proxy_core/util/uuid.hpp"

namespace velmor_daveziz_lib::sentry_report {

// Two lowercase hex digits per byte of a random UUID, without hyphens: 32 characters.
std::string new_hex_id() {
    std::string out;
    out.reserve(32);
    const auto id = proxy_core::util::Uuid::new_v4();
    for (auto b : id.bytes()) out += fmt::format("{:02x}", b);
    return out;
}

namespace {

// The first 8 bytes of a fresh id as 16 digits. The version digit of the UUID lies among them, so
// 60 of the 64 bits are random.
std::string new_span_id() { return new_hex_id().substr(0, 16); }

bool sample(double rate) {
    if (rate >= 1.0) return true;
    // Written as a negation so that NaN, for which every comparison is false, also counts as a
    // rate of zero.
    if (!(rate > 0.0)) return false;
    // One generator per thread, so drawing a number needs no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine) < rate;
}

}  // namespace

// ---- spans ----

struct Span::TransactionState {
    std::mutex mutex;
    // Weak, so that a span still held somewhere does not keep the client alive; once the client is
    // gone, start_child() and finish() do nothing.
    std::weak_ptr<Client> client;
    std::string trace_id;
    std::string name;
    std::vector<SpanRecord> spans;  // [0] is the root
    // Runs parallel to spans: every push to one needs a push to the other, since both are read
    // with the same index.
    std::vector<bool> finished;
    bool sent = false;
};

// Answers an empty span when this one is empty, the client is gone or the transaction has been
// sent. Calls on an empty span do nothing, so callers need not check whether the transaction was
// sampled.
Span Span::start_child(std::string op, std::optional<std::string> description) const {
    if (!state_) return {};
    auto client = state_->client.lock();
    if (!client) return {};
    std::lock_guard lock(state_->mutex);
    if (state_->sent) return {};
    SpanRecord record;
    record.span_id = new_span_id();
    record.parent_span_id = state_->spans[index_].span_id;
    record.op = std::move(op);
    record.description = std::move(description);
    record.start = client->now();
    state_->spans.push_back(std::move(record));
    state_->finished.push_back(false);
    // The handle keeps an index, not a pointer, because a later push_back may move the records.
    return Span(state_, state_->spans.size() - 1);
}

void Span::set_tag(std::string key, std::string value) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->spans[index_].tags[std::move(key)] = std::move(value);
}

void Span::set_data(std::string key, nlohmann::json value) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->spans[index_].data[std::move(key)] = std::move(value);
}

void Span::set_status(std::string status) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->spans[index_].status = std::move(status);
}

// Finishing a child only stamps its end; finishing the root (index 0) sends the whole transaction.
// A second finish of the same span changes nothing.
void Span::finish() const {
    if (!state_) return;
    auto client = state_->client.lock();
    if (!client) return;
    Transaction transaction;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->sent || state_->finished[index_]) return;
        state_->finished[index_] = true;
        state_->spans[index_].end = client->now();
        if (index_ != 0) return;
        // Set under the lock before sending, so that of two threads finishing the root only one
        // sends, and no child can be added afterwards.
        state_->sent = true;
        transaction.trace_id = state_->trace_id;
        transaction.name = state_->name;
        transaction.root = state_->spans[0];
        // Children still open when the root ends have no end time and are left out.
        for (std::size_t i = 1; i < state_->spans.size(); ++i) {
            if (state_->finished[i]) transaction.spans.push_back(state_->spans[i]);
        }
    }
    // Called after the state's lock is released, because the before_send_transaction hook runs
    // inside.
    client->send_transaction(std::move(transaction));
}

// ---- client ----

Client::Client(ClientOptions options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
    if (!options_.wall_clock) options_.wall_clock = [] { return std::chrono::system_clock::now(); };
    // The connect limit never exceeds the whole request's limit: 30 s gives 10 s, 3 s gives 3 s.
    transport_ = std::make_unique<HttpTransport>(TransportOptions{
        .url = options_.dsn.envelope_url(),
        .auth_header = options_.dsn.auth_header(fmt::format("{}/{}", kSdkName, options_.release)),
        .queue_capacity = options_.queue_capacity,
        .connect_timeout = std::min(options_.request_timeout, std::chrono::milliseconds(10'000)),
        .request_timeout = options_.request_timeout,
        .clock = options_.clock,
    });
}

Client::~Client() { close(std::chrono::milliseconds(0)); }

Timestamp Client::now() const { return options_.wall_clock(); }

Sdk Client::sdk() const { return Sdk{.name = std::string(kSdkName), .version = options_.release}; }

// Fills only what the event does not bring itself, so an event captured again keeps its id, time
// and breadcrumbs. Answers the id only if the envelope was queued; a closed client, a hook that
// drops the event or a full queue gives nullopt.
std::optional<std::string> Client::capture_event(Event event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return std::nullopt;
        if (event.event_id.empty()) event.event_id = new_hex_id();
        if (!event.timestamp) event.timestamp = now();
        if (!event.release) event.release = options_.release;
        if (!event.environment) event.environment = options_.environment;
        // emplace leaves an existing key alone, so the event's own tags and contexts win over the
        // client's.
        for (const auto& [k, v] : tags_) event.tags.emplace(k, v);
        for (const auto& [k, v] : contexts_) event.contexts.emplace(k, v);
        if (event.breadcrumbs.empty()) event.breadcrumbs = breadcrumbs_;
    }
    // Runs without mutex_, so the hook may call back into the client.
    if (options_.before_send) {
        auto kept = options_.before_send(std::move(event));
        if (!kept) return std::nullopt;
        event = std::move(*kept);
    }
    {
        std::lock_guard lock(mutex_);
        // Counted after the hook, so events it drops or holds back do not raise the session's
        // error count.
        if (session_ && (event.level == Level::Error || event.level == Level::Fatal)) ++session_->update.errors;
    }
    std::string id = event.event_id;
    if (!enqueue(id, {{"event", event_payload(event, sdk())}})) return std::nullopt;
    return id;
}

void Client::add_breadcrumb(Breadcrumb breadcrumb) {
    if (breadcrumb.timestamp == Timestamp{}) breadcrumb.timestamp = now();
    if (options_.before_breadcrumb) {
        auto kept = options_.before_breadcrumb(std::move(breadcrumb));
        if (!kept) return;
        breadcrumb = std::move(*kept);
    }
    std::lock_guard lock(mutex_);
    if (options_.max_breadcrumbs == 0) return;
    if (breadcrumbs_.size() >= options_.max_breadcrumbs) {
        // Makes room for exactly one more: with 100 kept and a limit of 100, one is erased from
        // the front, the oldest.
        breadcrumbs_.erase(
            breadcrumbs_.begin(),
            breadcrumbs_.begin() + static_cast<std::ptrdiff_t>(breadcrumbs_.size() - options_.max_breadcrumbs + 1));
    }
    breadcrumbs_.push_back(std::move(breadcrumb));
}

std::vector<Breadcrumb> Client::breadcrumbs() const {
    std::lock_guard lock(mutex_);
    return breadcrumbs_;
}

void Client::set_tag(std::string key, std::string value) {
    std::lock_guard lock(mutex_);
    tags_[std::move(key)] = std::move(value);
}

void Client::set_context(std::string key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    contexts_[std::move(key)] = std::move(value);
}

Span Client::start_transaction(std::string name, std::string op) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return {};
    }
    // The sampling decision falls once, here. An unsampled transaction is an empty span, and so
    // are all children started from it.
    if (!options_.traces_sampler || !sample(options_.traces_sampler(SamplingContext{name, op}))) return {};
    auto state = std::make_shared<Span::TransactionState>();
    // Needs the client to be owned by a shared_ptr; otherwise this stays empty and the transaction
    // can never be sent.
    state->client = weak_from_this();
    state->trace_id = new_hex_id();
    state->name = std::move(name);
    SpanRecord root;
    root.span_id = new_span_id();
    root.op = std::move(op);
    root.start = now();
    state->spans.push_back(std::move(root));
    state->finished.push_back(false);
    return Span(std::move(state), 0);
}

void Client::send_transaction(Transaction transaction) {
    transaction.event_id = new_hex_id();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        transaction.tags.insert(tags_.begin(), tags_.end());
    }
    transaction.release = options_.release;
    transaction.environment = options_.environment;
    if (options_.before_send_transaction) {
        auto kept = options_.before_send_transaction(std::move(transaction));
        if (!kept) return;
        transaction = std::move(*kept);
    }
    enqueue(transaction.event_id, {{"transaction", transaction_payload(transaction, sdk())}});
}

void Client::start_session() {
    // Ends a running session first, and before the lock is taken, because end_session() locks
    // mutex_ itself.
    end_session(SessionStatus::Exited);
    SessionUpdate update;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        update.sid = proxy_core::util::Uuid::new_v4().to_string();
        update.init = true;
        update.started = now();
        update.timestamp = update.started;
        update.release = options_.release;
        update.environment = options_.environment;
        session_ = Session{update, options_.clock()};
        // Only the update sent now announces a new session; the stored copy, which end_session()
        // sends later, must not.
        session_->update.init = false;
    }
    send_session(update);
}

void Client::end_session(SessionStatus status) {
    SessionUpdate update;
    {
        std::lock_guard lock(mutex_);
        if (!session_) return;
        update = session_->update;
        update.status = status;
        update.timestamp = now();
        // Measured on the monotonic clock rather than from the two timestamps, so that setting the
        // wall clock does not distort it.
        update.duration_seconds = std::chrono::duration<double>(options_.clock() - session_->started).count();
        session_.reset();
    }
    send_session(update);
}

bool Client::session_running() const {
    std::lock_guard lock(mutex_);
    return session_.has_value();
}

void Client::send_session(const SessionUpdate& update) { enqueue("", {{"session", session_payload(update)}}); }

bool Client::enqueue(std::string_view event_id, std::vector<EnvelopeItem> items) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
    }
    return transport_->send(envelope(event_id, now(), items));
}

bool Client::flush(std::chrono::milliseconds limit) { return transport_->flush(limit); }

void Client::close(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Set before the transport is closed, so nothing new is queued while it flushes. The wait
        // itself runs without the lock, and a second close returns at once.
        closed_ = true;
    }
    transport_->close(limit);
}

}  // namespace velmor_daveziz_lib::sentry_report
