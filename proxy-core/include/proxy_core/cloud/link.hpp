// The Cloud-Link of one account: the program's standing connection to the cloud for that account.
// `cloud_link_task` runs cycles until it is stopped, the cloud revokes the account, or the token
// refresh is refused for good. A cycle tells the cloud who we are when that changed ("hello"),
// delivers the account's queued status reports, and hands the account's open-job list to the
// engine's main loop. The cloud gets each job's statuses in the order they were queued, each once
// while the program runs (an accepted report whose deletion the disk refused is kept as delivered,
// queue/delivered.hpp), and a report that is not delivered stays queued without holding up new
// orders: a cycle fails only when it gets no job list (or on hello, the token, or a report refused
// with 401 after a renewal).
//
// Events reach the main loop in this order after a good first cycle: CloudInfo (when the hello
// answer names a company), Davezized, OpenList; a failed cycle sends Disconnected when the link was
// connected, DavezizFailed otherwise; Revoked and ReonboardingRequired end the task. An event for a
// closed channel is dropped; one for a full channel waits, but never past the stop. Between cycles
// the task waits the jittered poll interval after a good cycle, or a back-off doubling up to
// `max_backoff` after failed ones; the link wake ends any wait, the status wake only one after a
// good cycle, and the stop (`LinkStopSender`) ends the task at the wait or before the next cycle.
// Log lines (target "proxy_core::cloud") never carry a token, a query or a body.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/async/event.hpp"
#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/async/wake_signal.hpp"
#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/queue/delivered.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/records/cloud.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/records/requests.hpp"
#include "proxy_core/util/clock.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::cloud {

// The timing of every link (from the engine configuration).
struct LinkBackoff {
    double jitter = 0.3;  // spread of every wait: ±15 %
    std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds initial_backoff = std::chrono::seconds(1);
    std::chrono::milliseconds max_backoff = std::chrono::seconds(60);
};

// The engine's hello payload of every account, also the home of the poll interval. Thread-safe;
// the lock is held only to copy or replace one payload (or to rewrite all of them once).
class HelloPayloads {
public:
    void set(std::string tenant_id, records::HelloPayload payload);
    // false when the account has no payload.
    bool set_poll_interval(std::string_view tenant_id, std::uint64_t seconds);
    // The poll interval of every stored payload, all under one hold of the lock.
    void set_poll_interval_all(std::uint64_t seconds);
    void erase(std::string_view tenant_id);
    std::optional<records::HelloPayload> get(std::string_view tenant_id) const;
    // Replaces the tenant's payload by `build(poll interval)`, where the interval is the stored
    // payload's or `fallback_poll` without one; read and replacement under one hold of the lock, so
    // that a poll interval set meanwhile is never lost.
    template <typename Build>
    void rebuild(const std::string& tenant_id, std::uint64_t fallback_poll, Build&& build) {
        std::lock_guard lock(mutex_);
        auto it = payloads_.find(tenant_id);
        const std::uint64_t poll = it == payloads_.end() ? fallback_poll : it->second.poll_interval_seconds;
        payloads_[tenant_id] = build(poll);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, records::HelloPayload, std::less<>> payloads_;
};

std::optional<records::HelloPayload> hello_payload_for(const HelloPayloads& payloads, std::string_view tenant_id);

struct OpenJob {
    util::Uuid job_id;
    records::JobPayload payload;
    friend bool operator==(const OpenJob&, const OpenJob&) = default;
};
using OpenJobList = std::vector<OpenJob>;

// The message of a link to the engine's main loop: the account and one state, in the type's order.
struct LinkEvent {
    struct Davezized {
        friend bool operator==(const Davezized&, const Davezized&) = default;
    };
    struct Disconnected {
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    struct DavezizFailed {
        friend bool operator==(const DavezizFailed&, const DavezizFailed&) = default;
    };
    struct OpenList {
        OpenJobList jobs;
        friend bool operator==(const OpenList&, const OpenList&) = default;
    };
    struct CloudInfo {
        records::BindingIdentity identity;
        friend bool operator==(const CloudInfo&, const CloudInfo&) = default;
    };
    struct Revoked {
        friend bool operator==(const Revoked&, const Revoked&) = default;
    };
    struct ReonboardingRequired {
        friend bool operator==(const ReonboardingRequired&, const ReonboardingRequired&) = default;
    };
    using State =
        std::variant<Davezized, Disconnected, DavezizFailed, OpenList, CloudInfo, Revoked, ReonboardingRequired>;

    std::string tenant_id;
    State state;
    friend bool operator==(const LinkEvent&, const LinkEvent&) = default;
};

// The sending end of a link's one-shot stop: `send()` or dropping it stops the link.
class LinkStopSender {
public:
    explicit LinkStopSender(async::Event stop) : stop_(std::move(stop)) {}
    LinkStopSender(LinkStopSender&& other) noexcept : stop_(std::exchange(other.stop_, std::nullopt)) {}
    LinkStopSender& operator=(LinkStopSender&& other) noexcept;
    LinkStopSender(const LinkStopSender&) = delete;
    LinkStopSender& operator=(const LinkStopSender&) = delete;
    ~LinkStopSender() { send(); }

    void send() {
        if (stop_) stop_->set();
    }

private:
    std::optional<async::Event> stop_;
};

// The sender for the engine and the event for the link.
std::pair<LinkStopSender, async::Event> make_link_stop();

// What a link is given at its start and keeps unchanged.
struct LinkInputs {
    std::string tenant_id;
    std::string base_url;
    LinkBackoff backoff;
    std::shared_ptr<CloudClient> client;
    std::shared_ptr<HelloPayloads> hello_payloads;
    std::shared_ptr<queue::Queue> queue;
    async::Sender<LinkEvent> events;
    async::WakeSignal status_wake;
    const util::Clock* clock = &util::system_clock();
    std::shared_ptr<http::Client> http;   // default: the module's process-wide client (http_client())
    async::BlockingPool* pool = nullptr;  // for the queue; default: the process-wide blocking pool
    // The reports the cloud accepted whose deletion the disk refused; the engine gives the queue
    // file's list of the process (queue::delivered_reports_for). Default: a list of this link's own.
    std::shared_ptr<queue::DeliveredReports> delivered = std::make_shared<queue::DeliveredReports>();
};

struct CycleOutcome {
    enum Kind { Stopped, Revoked, ReonboardingRequired, Success, Failed };
    Kind kind = Failed;
    OpenJobList jobs;  // Success: the open-job list
    friend bool operator==(const CycleOutcome&, const CycleOutcome&) = default;
};

// The task body; returns when the link ends.
asio::awaitable<void> cloud_link_task(LinkInputs inputs, async::WakeSignal link_wake, async::Event stop);

// One cycle. `last_hello` is the payload the cloud last accepted, updated here.
asio::awaitable<CycleOutcome> cloud_link_cycle(const LinkInputs& inputs, const http::Client& http,
                                               std::optional<records::HelloPayload>& last_hello,
                                               const async::Event& stop);

// The poll interval of the account's current payload in whole seconds; 0 and no payload give 1 s.
std::chrono::seconds poll_interval_for(const LinkInputs& inputs);

// `d` spread by ±factor/2 at the point that the fraction of the current millisecond of `now` picks
// (no random source); at least 1 ms. A factor of exactly 0 gives `d` unchanged.
std::chrono::nanoseconds jittered(std::chrono::nanoseconds d, double factor, util::Clock::WallTime now);

// Whether the queue holds an open job (received, sent to the device, awaiting its result) of the
// account; a read error counts as yes.
asio::awaitable<bool> read_open_jobs(const LinkInputs& inputs);

}  // namespace proxy_core::cloud
