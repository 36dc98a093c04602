/*
 * Posts envelopes to the report service from one worker thread, so that callers of send() never
 * wait for the network. The mutex guards the queue, the flags, the counts and the end of a
 * rate-limit pause; wake_ tells the worker of work or a stop, idle_ tells flush() that nothing is
 * left. Closing first gives the queue its time limit, then cancels a running request and joins the
 * thread.
 */
#include "velmor_daveziz_lib/sentry_report/transport.hpp"

#include <cctype>
#include <charconv>
#include <string_view>

namespace velmor_daveziz_lib::sentry_report {

namespace http = proxy_core::http;

namespace {

constexpr std::chrono::seconds kDefaultPause{60};
// The service answers an envelope with a short id; nothing larger is read.
constexpr std::size_t kAnswerCap = 64 * 1024;
// A request that moves no byte for this long ends.
constexpr std::chrono::seconds kStallLimit{15};

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

HttpTransport::HttpTransport(TransportOptions options)
    : options_(std::move(options)), http_(http::Settings{.body_cap = kAnswerCap, .stall_limit = kStallLimit}) {
    // Set before the thread starts, because run() calls the clock without a check.
    if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
    thread_ = std::thread([this] { run(); });
}

HttpTransport::~HttpTransport() { close(std::chrono::milliseconds(0)); }

// Accepts whole seconds only: " 120 " gives 120 s, while "1.5", "-5", an HTTP date or a missing
// value gives the default of 60 s.
std::chrono::seconds HttpTransport::retry_after(std::string_view value) {
    value = trim(value);
    std::uint32_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) return kDefaultPause;
    return std::chrono::seconds(seconds);
}

bool HttpTransport::send(std::string envelope) {
    std::lock_guard lock(mutex_);
    // The envelope being posted has already left the queue, so a capacity of 1 allows one in
    // flight and one waiting. A refusal after closing is counted here too.
    if (closed_ || queue_.size() >= options_.queue_capacity) {
        ++counts_.dropped_full;
        return false;
    }
    queue_.push_back(std::move(envelope));
    wake_.notify_one();
    return true;
}

bool HttpTransport::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // A stop also ends the wait, so the state is tested again: the result is true only if
    // everything was handled.
    return idle_.wait_for(lock, limit, [this] { return (queue_.empty() && !busy_) || stopping_; }) && queue_.empty() &&
           !busy_;
}

void HttpTransport::close(std::chrono::milliseconds limit) {
    // Must precede the stop, since the worker leaves its loop on stopping_ even with envelopes
    // queued. On a second call it returns at once.
    flush(limit);
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        stopping_ = true;
        wake_.notify_all();
        idle_.notify_all();
    }
    // Ends a request that is waiting for the network, so closing takes little longer than its limit.
    abort_.cancel();
    if (thread_.joinable()) thread_.join();
}

TransportCounts HttpTransport::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

void HttpTransport::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        std::string body = std::move(queue_.front());
        queue_.pop_front();
        // During a pause envelopes are dropped, not kept, so the queue still drains and flush()
        // need not wait the pause out.
        if (options_.clock() < paused_until_) {
            ++counts_.dropped_rate_limited;
        } else {
            // Keeps flush() from taking an empty queue for finished work while the last envelope
            // is under way.
            busy_ = true;
            // post() locks the mutex itself and would deadlock otherwise; send() also stays free
            // to queue.
            lock.unlock();
            post(std::move(body));
            lock.lock();
            busy_ = false;
        }
        if (queue_.empty()) idle_.notify_all();
    }
    queue_.clear();
    idle_.notify_all();
}

void HttpTransport::post(std::string body) {
    http::Request request{.method = http::Method::Post,
                          .url = options_.url,
                          .headers = {http::Header{"X-Sentry-Auth", options_.auth_header, true}},
                          .body = std::move(body),
                          .content_type = "application/x-sentry-envelope",
                          .timeout = options_.request_timeout,
                          .connect_timeout = options_.connect_timeout};
    const auto response = http_.perform(request, abort_);

    std::lock_guard lock(mutex_);
    // Counts attempts, failed ones included: 5 sent and 2 failed means 3 accepted. A failed
    // envelope is not tried again.
    ++counts_.sent;
    if (!response || !response->success()) ++counts_.failed;
    if (response && response->status == 429) {
        paused_until_ = options_.clock() + retry_after(response->header("Retry-After").value_or(""));
    }
}

}  // namespace velmor_daveziz_lib::sentry_report
