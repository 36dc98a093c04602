#include "proxy_core/cloud/link.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "proxy_core/log/log.hpp"
#include "proxy_core/async/select.hpp"
#include "proxy_core/async/clock_deadline.hpp"
#include "proxy_core/cloud/resource.hpp"

namespace proxy_core::cloud {

namespace {

using records::HelloPayload;

// Status reports refused one after the other before the sweep leaves the rest for the next cycle.
constexpr std::size_t kSweepFailureRun = 3;

constexpr records::JobStatus kOpenStatuses[] = {records::JobStatus::Received, records::JobStatus::SentToDevice,
                                                records::JobStatus::AwaitingResult};

OpenJobList open_jobs_of(std::vector<records::WireJob> jobs) {
    OpenJobList list;
    list.reserve(jobs.size());
    for (auto& job : jobs) list.push_back(OpenJob{job.job_id, std::move(job.payload)});
    return list;
}

// One link's cycles and waits, with the state it keeps from cycle to cycle.
class Link {
public:
    Link(const LinkInputs& inputs, const http::Client& http, const async::Event& stop)
        : in_(inputs), http_(http), stop_(stop) {}

    asio::awaitable<CycleOutcome> cycle(std::optional<HelloPayload>& last_hello);

    // Sends one event; a closed channel drops it. False when the stop came while the channel was
    // full: the event is dropped and the link is to end.
    // Takes a named state (see async/task.hpp).
    asio::awaitable<bool> send(LinkEvent::State& state);

private:
    // Where a step that can end the cycle went: on with the next step, or the cycle's outcome.
    template <typename T>
    using Step = std::expected<T, CycleOutcome::Kind>;

    // What became of one status report.
    struct Delivery {
        enum Kind { Delivered, Refused, Unanswered };
        Kind kind = Delivered;
        std::optional<OpenJobList> listed;  // Delivered: the open-job list its answer carried
        bool kept = false;                  // Delivered, but its deletion was refused
    };

    http::Request request(http::Method method, std::string_view path, const std::string& token) const {
        return resource_request(method, in_.base_url, path, token, in_.backoff.request_timeout);
    }
    asio::awaitable<std::expected<http::Response, RefreshError>> exchange(http::Request request);

    asio::awaitable<Step<std::string>> cycle_token();
    asio::awaitable<std::optional<CycleOutcome::Kind>> renew(std::string& token);
    asio::awaitable<std::optional<CycleOutcome::Kind>> say_hello(const HelloPayload& payload,
                                                                 std::optional<HelloPayload>& last_hello,
                                                                 std::string& token);
    asio::awaitable<Step<std::optional<OpenJobList>>> sweep_statuses(std::string& token);
    asio::awaitable<Step<Delivery>> deliver(const queue::StatusQueueEntry& entry, std::string& token);
    asio::awaitable<CycleOutcome> open_list(std::optional<OpenJobList> listed, const std::string& token);
    asio::awaitable<std::expected<OpenJobList, CycleOutcome::Kind>> fetch_jobs(const std::string& token);

    const LinkInputs& in_;
    const http::Client& http_;
    async::Event stop_;
};

asio::awaitable<bool> Link::send(LinkEvent::State& state) {
    using namespace asio::experimental::awaitable_operators;
    LinkEvent event{in_.tenant_id, std::move(state)};
    auto sender = in_.events;  // a copy of our own: the select below may outlive this frame's view
    auto tried = sender.try_send(std::move(event));
    if (tried || tried.error() != async::AsyncError::Full) co_return true;
    // The engine's main loop is behind. Wait for room, but not past the stop: the main loop may be
    // the one stopping us, and it does not read events while it waits for this task to end. The
    // stop is an Event, so losing the race inside || takes nothing from it.
    // try_send moves from `event` only when it succeeds (the mailbox's contract); here it did not.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    auto won = co_await (sender.send(std::move(event)) || stop_.wait());
    co_return won.index() == 0;
}

asio::awaitable<std::expected<http::Response, RefreshError>> Link::exchange(http::Request request) {
    auto sent = co_await http_.send(std::move(request));
    co_return check_response(std::move(sent));
}

// One cycle: the stop, the stored hello payload, a token, hello when the payload changed, the
// status sweep, then the open-job list.
asio::awaitable<CycleOutcome> Link::cycle(std::optional<HelloPayload>& last_hello) {
    const auto outcome = [](CycleOutcome::Kind kind) { return CycleOutcome{kind, {}}; };
    if (stop_.is_set()) co_return outcome(CycleOutcome::Stopped);

    const auto payload = hello_payload_for(*in_.hello_payloads, in_.tenant_id);
    if (!payload) {
        VELMOR_LOG_WARN(kLogTarget, "Cloud-Link: kein hello-Payload für diese Bindung abgelegt",
                        {"tenant_id", in_.tenant_id});
        co_return outcome(CycleOutcome::Failed);
    }

    auto token = co_await cycle_token();
    if (!token) co_return outcome(token.error());

    if (!last_hello || *last_hello != *payload) {
        if (auto ended = co_await say_hello(*payload, last_hello, *token)) co_return outcome(*ended);
    }

    auto listed = co_await sweep_statuses(*token);
    if (!listed) co_return outcome(listed.error());

    auto list = open_list(std::move(*listed), *token);
    co_return co_await std::move(list);
}

// The access token the cycle's requests start with.
asio::awaitable<Link::Step<std::string>> Link::cycle_token() {
    auto first = co_await refresh_if_skewed(*in_.client);
    if (first) co_return std::move(*first);
    if (first.error() == CloudAccessError::NoValidToken) co_return std::unexpected(CycleOutcome::ReonboardingRequired);
    VELMOR_LOG_WARN(kLogTarget, fmt::format("Cloud-Link: kein gültiges Access-Token: {}", first.error().text()),
                    {"tenant_id", in_.tenant_id});
    co_return std::unexpected(CycleOutcome::Failed);
}

// After a 401 on hello or a status report: a renewed token for the rest of the cycle, or the
// outcome that ends it.
asio::awaitable<std::optional<CycleOutcome::Kind>> Link::renew(std::string& token) {
    auto fresh = co_await refresh_after_401(*in_.client);
    if (!fresh) {
        co_return fresh.error() == CloudAccessError::NoValidToken ? CycleOutcome::ReonboardingRequired
                                                                  : CycleOutcome::Failed;
    }
    token = std::move(*fresh);
    co_return std::nullopt;
}

// Tells the cloud who we are. Nothing when the cycle goes on, else the outcome that ends it.
asio::awaitable<std::optional<CycleOutcome::Kind>> Link::say_hello(const HelloPayload& payload,
                                                                   std::optional<HelloPayload>& last_hello,
                                                                   std::string& token) {
    auto post = request(http::Method::Post, "hello", token);
    post.json(records::write_hello_payload(payload));
    auto answer = co_await exchange(std::move(post));
    if (answer) {
        auto hello = read_data_envelope(*answer, records::parse_hello_envelope);
        if (!hello) {
            VELMOR_LOG_WARN(kLogTarget,
                            fmt::format("daveziz/hello-Antwort ohne verwertbare Auskunft: {}", hello.error()),
                            {"tenant_id", in_.tenant_id});
        }
        VELMOR_LOG_INFO(kLogTarget, "Cloud-Link: daveziz/hello gesendet", {"tenant_id", in_.tenant_id},
                        {"devices", payload.devices.size()});
        if (hello && hello->identity.company) {
            LinkEvent::State info = LinkEvent::CloudInfo{hello->identity};
            co_await send(info);
        }
        last_hello = payload;
        co_return std::nullopt;
    }
    switch (answer.error().kind()) {
        case RefreshError::Unauthorized:
            VELMOR_LOG_WARN(kLogTarget, "Cloud-Link: daveziz/hello mit HTTP 401 abgelehnt → Token-Refresh",
                            {"tenant_id", in_.tenant_id});
            // last_hello stays as it was: the next cycle sends hello again.
            co_return co_await renew(token);
        case RefreshError::Revoked: co_return CycleOutcome::Revoked;
        case RefreshError::Transient: break;
    }
    VELMOR_LOG_WARN(kLogTarget, fmt::format("Cloud-Link: daveziz/hello fehlgeschlagen: {}", answer.error().text()),
                    {"tenant_id", in_.tenant_id});
    co_return CycleOutcome::Failed;
}

// Delivers the queued status reports, oldest first, each deleted once delivered. Gives the
// open-job list of the last answer that carried a readable one, if any did.
//
// A report that is not delivered (any answer but 2xx, 401 and a revoke, or no answer) does not hold
// up the others, nor the job list: new orders must keep reaching their devices on a line that drops
// a request now and then. Only the failed report's job waits, with all its later reports, so that
// the cloud never sees a job's statuses out of order; they stay queued, in order, for the next
// cycle. The reports of other jobs are still sent, except after a report that got no answer at all
// or after a run of refusals; then the sweep leaves the rest for the next cycle. Either way the
// cycle goes on to the job list, so the back-off grows only while the cloud cannot be reached.
//
// A delivered report whose deletion the disk refused is kept as delivered (queue/delivered.hpp):
// it is not listed again, and its job's later reports wait until the deletion is on disk, so that
// a restart can only send that report once more, never one before a later one the cloud has.
asio::awaitable<Link::Step<std::optional<OpenJobList>>> Link::sweep_statuses(std::string& token) {
    auto read_entries = [queue = in_.queue, delivered = in_.delivered, tenant = in_.tenant_id] {
        return delivered->to_send(*queue, tenant);
    };
    auto entries =
        co_await async::run_blocking(async::BlockingPool::given_or_shared(in_.pool), std::move(read_entries));
    if (!entries) co_return std::unexpected(CycleOutcome::Stopped);  // the task is being aborted
    if (!*entries) {
        VELMOR_LOG_WARN(kLogTarget,
                        fmt::format("Status-Sweep: job_status_pending fehlgeschlagen: {}", entries->error().display()),
                        {"tenant_id", in_.tenant_id});
        co_return std::unexpected(CycleOutcome::Failed);
    }
    std::optional<OpenJobList> listed;
    std::vector<util::Uuid> held_back;
    std::size_t failures_in_a_row = 0;
    for (const auto& entry : **entries) {
        if (std::find(held_back.begin(), held_back.end(), entry.job_id) != held_back.end()) continue;
        // No room to keep one more refused deletion: the rest waits until the kept ones are gone.
        if (!in_.delivered->has_room()) break;
        auto delivery = co_await deliver(entry, token);
        if (!delivery) co_return std::unexpected(delivery.error());
        if (delivery->kind == Delivery::Delivered) {
            failures_in_a_row = 0;
            if (delivery->listed) listed = std::move(delivery->listed);
            if (delivery->kept) held_back.push_back(entry.job_id);
            continue;
        }
        held_back.push_back(entry.job_id);
        // No answer at all: the cloud is out of reach right now, and the rest would only wait out
        // their time limits too. A run of refusals means the status route itself is failing: the
        // rest waits for the next cycle rather than being sent into it one by one.
        if (delivery->kind == Delivery::Unanswered || ++failures_in_a_row >= kSweepFailureRun) break;
    }
    co_return listed;
}

// Sends one status report, once more after a 401 and a renewed token, and removes it from the
// queue once the cloud has it, or keeps it as delivered when the disk refuses that.
asio::awaitable<Link::Step<Link::Delivery>> Link::deliver(const queue::StatusQueueEntry& entry, std::string& token) {
    const std::string path = fmt::format("jobs/{}/status", entry.job_id.to_string());
    const std::string body = records::write_job_status_update(records::JobStatusUpdate{entry.status});
    for (bool renewed = false;; renewed = true) {
        auto post = request(http::Method::Post, path, token);
        post.json(body);
        auto sent = co_await http_.send(std::move(post));
        const bool answered = sent.has_value();
        auto answer = check_response(std::move(sent));
        if (answer) {
            Delivery delivered;
            if (auto list = read_data_envelope(*answer, records::parse_job_list_envelope)) {
                delivered.listed = open_jobs_of(std::move(list->jobs));
            }
            // Kept as delivered even when this task is aborted meanwhile: the blocking part owns
            // what it touches.
            auto remove = [queue = in_.queue, list = in_.delivered, entry] { return list->delivered(*queue, entry); };
            auto removed =
                co_await async::run_blocking(async::BlockingPool::given_or_shared(in_.pool), std::move(remove));
            if (removed && !*removed) {
                delivered.kept = true;
                VELMOR_LOG_WARN(kLogTarget,
                                fmt::format("Zugestellte Statusmeldung konnte nicht entfernt werden: {}",
                                            removed->error().display()),
                                {"tenant_id", in_.tenant_id});
            }
            co_return delivered;
        }
        if (answer.error() == RefreshError::Unauthorized) {
            if (renewed) co_return std::unexpected(CycleOutcome::Failed);
            if (auto ended = co_await renew(token)) co_return std::unexpected(*ended);
            continue;
        }
        if (answer.error() == RefreshError::Revoked) co_return std::unexpected(CycleOutcome::Revoked);
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Status-Sweep: Zustellung fehlgeschlagen: {}", answer.error().text()),
                        {"tenant_id", in_.tenant_id});
        co_return Delivery{answered ? Delivery::Refused : Delivery::Unanswered, std::nullopt};
    }
}

// The cycle's open-job list: the one of the last readable status answer, or GET "jobs" when there
// was none. An empty list from a status answer stands only when no local job is open: otherwise
// the engine would cancel jobs that the cloud may still list.
asio::awaitable<CycleOutcome> Link::open_list(std::optional<OpenJobList> listed, const std::string& token) {
    if (listed && !listed->empty()) co_return CycleOutcome{CycleOutcome::Success, std::move(*listed)};
    if (listed) {
        if (!co_await read_open_jobs(in_)) co_return CycleOutcome{CycleOutcome::Success, {}};
        VELMOR_LOG_DEBUG(kLogTarget, "Cloud-Link: leere Liste aus der Statusantwort wird nachgeprüft",
                         {"tenant_id", in_.tenant_id});
    }
    auto fetched = co_await fetch_jobs(token);
    if (!fetched) co_return CycleOutcome{fetched.error(), {}};
    VELMOR_LOG_DEBUG(kLogTarget, "Cloud-Link: offene Liste abgerufen", {"tenant_id", in_.tenant_id},
                     {"jobs", fetched->size()});
    co_return CycleOutcome{CycleOutcome::Success, std::move(*fetched)};
}

asio::awaitable<std::expected<OpenJobList, CycleOutcome::Kind>> Link::fetch_jobs(const std::string& token) {
    auto get = request(http::Method::Get, "jobs", token);
    auto answer = co_await exchange(std::move(get));
    if (answer) {
        auto list = read_data_envelope(*answer, records::parse_job_list_envelope);
        if (list) co_return open_jobs_of(std::move(list->jobs));
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Cloud-Link: Abruf fehlgeschlagen: {}", list.error()),
                        {"tenant_id", in_.tenant_id});
        co_return std::unexpected(CycleOutcome::Failed);
    }
    switch (answer.error().kind()) {
        case RefreshError::Unauthorized: {
            VELMOR_LOG_WARN(kLogTarget, "Cloud-Link: Abruf mit HTTP 401 abgelehnt → Token-Refresh",
                            {"tenant_id", in_.tenant_id});
            // The renewed token serves from the next cycle on; this cycle's list is not fetched again.
            auto fresh = co_await refresh_after_401(*in_.client);
            if (!fresh && fresh.error() == CloudAccessError::NoValidToken) {
                co_return std::unexpected(CycleOutcome::ReonboardingRequired);
            }
            co_return std::unexpected(CycleOutcome::Failed);
        }
        case RefreshError::Revoked: co_return std::unexpected(CycleOutcome::Revoked);
        case RefreshError::Transient: break;
    }
    VELMOR_LOG_WARN(kLogTarget, fmt::format("Cloud-Link: Abruf fehlgeschlagen: {}", answer.error().text()),
                    {"tenant_id", in_.tenant_id});
    co_return std::unexpected(CycleOutcome::Failed);
}

}  // namespace

void HelloPayloads::set(std::string tenant_id, records::HelloPayload payload) {
    std::lock_guard lock(mutex_);
    payloads_.insert_or_assign(std::move(tenant_id), std::move(payload));
}

bool HelloPayloads::set_poll_interval(std::string_view tenant_id, std::uint64_t seconds) {
    std::lock_guard lock(mutex_);
    auto it = payloads_.find(tenant_id);
    if (it == payloads_.end()) return false;
    it->second.poll_interval_seconds = seconds;
    return true;
}

void HelloPayloads::set_poll_interval_all(std::uint64_t seconds) {
    std::lock_guard lock(mutex_);
    for (auto& [tenant, payload] : payloads_) payload.poll_interval_seconds = seconds;
}

void HelloPayloads::erase(std::string_view tenant_id) {
    std::lock_guard lock(mutex_);
    if (auto it = payloads_.find(tenant_id); it != payloads_.end()) payloads_.erase(it);
}

std::optional<records::HelloPayload> HelloPayloads::get(std::string_view tenant_id) const {
    std::lock_guard lock(mutex_);
    auto it = payloads_.find(tenant_id);
    if (it == payloads_.end()) return std::nullopt;
    return it->second;
}

std::optional<records::HelloPayload> hello_payload_for(const HelloPayloads& payloads, std::string_view tenant_id) {
    return payloads.get(tenant_id);
}

LinkStopSender& LinkStopSender::operator=(LinkStopSender&& other) noexcept {
    if (this != &other) {
        send();
        stop_ = std::exchange(other.stop_, std::nullopt);
    }
    return *this;
}

std::pair<LinkStopSender, async::Event> make_link_stop() {
    async::Event stop;
    return {LinkStopSender(stop), stop};
}

std::chrono::seconds poll_interval_for(const LinkInputs& inputs) {
    const auto payload = hello_payload_for(*inputs.hello_payloads, inputs.tenant_id);
    if (!payload || payload->poll_interval_seconds == 0) return std::chrono::seconds(1);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(payload->poll_interval_seconds, kMax)));
}

std::chrono::nanoseconds jittered(std::chrono::nanoseconds d, double factor, util::Clock::WallTime now) {
    if (factor == 0.0) return d;
    const auto base = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    const double half = factor * base * 0.5;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const double frac = since_epoch < 0 ? 0.0 : static_cast<double>(since_epoch % 1'000'000) / 1'000'000.0;
    double r = (base - half) + (half + half) * frac;
    if (!(r >= 1.0)) r = 1.0;
    // Whole milliseconds, saturated where nanoseconds cannot hold them.
    constexpr std::int64_t kMaxWholeMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    constexpr auto kMaxMs = static_cast<double>(kMaxWholeMs);
    if (r >= kMaxMs) return std::chrono::nanoseconds::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(r));
}

asio::awaitable<bool> read_open_jobs(const LinkInputs& inputs) {
    auto read = [queue = inputs.queue, tenant = inputs.tenant_id] {
        const std::string tenants[] = {tenant};
        return queue->open_jobs_for_tenants(tenants, kOpenStatuses);
    };
    auto rows = co_await async::run_blocking(async::BlockingPool::given_or_shared(inputs.pool), std::move(read));
    if (!rows) co_return true;
    if (!*rows) {
        VELMOR_LOG_WARN(
            kLogTarget,
            fmt::format("Offene Aufträge nicht lesbar, leere Liste wird nachgeprüft: {}", rows->error().display()),
            {"tenant_id", inputs.tenant_id});
        co_return true;
    }
    co_return !(*rows)->empty();
}

asio::awaitable<CycleOutcome> cloud_link_cycle(const LinkInputs& inputs, const http::Client& http,
                                               std::optional<records::HelloPayload>& last_hello,
                                               const async::Event& stop) {
    Link link(inputs, http, stop);
    co_return co_await link.cycle(last_hello);
}

// The stop is looked at only before a cycle and during the wait: a cycle that has begun runs to
// its end and sends its events first. Wakes are stored, so a wake that came while the task was not
// listening for it ends the next wait that listens for it at once.
asio::awaitable<void> cloud_link_task(LinkInputs inputs, async::WakeSignal link_wake, async::Event stop) {
    const std::shared_ptr<http::Client> http = inputs.http ? inputs.http : http_client();
    const util::Clock& clock = *inputs.clock;
    Link link(inputs, *http, stop);
    std::optional<HelloPayload> last_hello;
    bool connected = false;
    bool last_cycle_ok = false;
    std::chrono::nanoseconds backoff = inputs.backoff.initial_backoff;
    async::WakeSignal status_wake = inputs.status_wake;
    async::Selector after_success;
    async::Selector after_failure;

    for (;;) {
        if (stop.is_set()) co_return;
        auto outcome = co_await link.cycle(last_hello);
        std::chrono::nanoseconds wait{};
        switch (outcome.kind) {
            case CycleOutcome::Stopped: co_return;
            case CycleOutcome::Revoked: {
                LinkEvent::State revoked = LinkEvent::Revoked{};
                co_await link.send(revoked);
                co_return;
            }
            case CycleOutcome::ReonboardingRequired: {
                LinkEvent::State reonboarding = LinkEvent::ReonboardingRequired{};
                co_await link.send(reonboarding);
                co_return;
            }
            case CycleOutcome::Success: {
                last_cycle_ok = true;
                if (!connected) {
                    connected = true;
                    LinkEvent::State davezized = LinkEvent::Davezized{};
                    if (!co_await link.send(davezized)) co_return;
                }
                LinkEvent::State list = LinkEvent::OpenList{std::move(outcome.jobs)};
                if (!co_await link.send(list)) co_return;
                backoff = inputs.backoff.initial_backoff;
                wait = jittered(poll_interval_for(inputs), inputs.backoff.jitter, clock.wall());
                break;
            }
            case CycleOutcome::Failed: {
                last_cycle_ok = false;
                LinkEvent::State failed = LinkEvent::DavezizFailed{};
                if (connected) failed = LinkEvent::Disconnected{};
                connected = false;
                if (!co_await link.send(failed)) co_return;
                wait = jittered(backoff, inputs.backoff.jitter, clock.wall());
                break;
            }
        }

        VELMOR_LOG_DEBUG(kLogTarget, "Cloud-Link: warte auf den nächsten Abruf", {"tenant_id", inputs.tenant_id},
                         {"wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()});
        // The deadline saturates: a wait too long for the clock's line is a wait for ever.
        const auto now = clock.monotonic();
        const auto room = util::Clock::Instant::max() - now;
        async::ClockDeadline deadline(clock, wait >= room
                                                 ? util::Clock::Instant::max()
                                                 : now + std::chrono::duration_cast<util::Clock::Duration>(wait));
        // Index of the winner: 0 deadline, 1 link wake, 2 stop, 3 status wake.
        std::size_t won = 0;
        if (last_cycle_ok) {
            auto r = co_await after_success.wait(deadline, link_wake, stop, status_wake);
            if (!r) co_return;
            won = r->index();
        } else {
            auto r = co_await after_failure.wait(deadline, link_wake, stop);
            if (!r) co_return;
            won = r->index();
        }
        if (won == 2) co_return;
        if (won == 1) VELMOR_LOG_INFO(kLogTarget, "Cloud-Link: Abruf erzwungen", {"tenant_id", inputs.tenant_id});
        if (!last_cycle_ok) backoff = std::min<std::chrono::nanoseconds>(2 * backoff, inputs.backoff.max_backoff);
    }
}

}  // namespace proxy_core::cloud
