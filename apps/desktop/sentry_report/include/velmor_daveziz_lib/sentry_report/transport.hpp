// The transport: one thread that posts envelopes to the error-report service through the program's
// HTTP client (proxy_core::http::Client).
//
// Contract:
//   * send() never waits for the network: it puts the envelope into a bounded queue and returns.
//     When the queue is full the new envelope is dropped (the held ones stay) and send() answers
//     false. A report that cannot be sent must never hold up or slow down the program.
//   * The thread posts one envelope at a time, oldest first. Every request has a time limit
//     (connect, low-speed abort and a total limit); a failed request (no network, 5xx, a refusal) is
//     dropped without retry. The client's rules hold: TLS always verified, plain http only to a
//     loopback host, proxies from the usual environment variables (https_proxy, http_proxy,
//     no_proxy, all_proxy), and a redirect to another server is never followed.
//   * 429: the service asks for a pause. Its Retry-After (whole seconds; anything else counts as
//     60 s) starts a pause measured on the injected clock; envelopes whose turn comes during it are
//     dropped unsent.
//   * flush(limit) waits until the queue is empty and no request is running, at most `limit`.
//     close(limit) flushes, then stops the thread, aborting a request still running; after it,
//     send() drops everything. The destructor closes with no waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/http/client.hpp"

namespace velmor_daveziz_lib::sentry_report {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct TransportOptions {
    std::string url;          // Dsn::envelope_url()
    std::string auth_header;  // Dsn::auth_header()
    std::size_t queue_capacity = 64;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{30'000};
    MonotonicClock clock;  // steady_clock::now when empty
};

struct TransportCounts {
    std::uint64_t sent = 0;  // posted, whatever the answer
    std::uint64_t dropped_full = 0;
    std::uint64_t dropped_rate_limited = 0;
    std::uint64_t failed = 0;  // no answer or not 2xx
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual bool send(std::string envelope) = 0;
    virtual bool flush(std::chrono::milliseconds limit) = 0;
    virtual void close(std::chrono::milliseconds limit) = 0;
};

class HttpTransport final : public Transport {
public:
    explicit HttpTransport(TransportOptions options);
    ~HttpTransport() override;
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    bool send(std::string envelope) override;
    bool flush(std::chrono::milliseconds limit) override;
    void close(std::chrono::milliseconds limit) override;

    TransportCounts counts() const;

    // The pause a 429 answer asks for: Retry-After in whole seconds, else 60 s.
    static std::chrono::seconds retry_after(std::string_view header_value);

private:
    void run();
    void post(std::string body);

    TransportOptions options_;
    proxy_core::http::Client http_;
    proxy_core::async::CancelToken abort_;  // cancelled by close(): ends a request still running
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    bool closed_ = false;
    std::chrono::steady_clock::time_point paused_until_{};
    TransportCounts counts_;
    std::thread thread_;
};

}  // namespace velmor_daveziz_lib::sentry_report
