#include "proxy_core/engine/main_loop.hpp"

#include <expected>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/engine/dispatch.hpp"
#include "proxy_core/async/fair_select.hpp"
#include "proxy_core/engine/flows.hpp"
#include "proxy_core/async/ticker.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/on_pool.hpp"

namespace proxy_core::engine {

namespace {

// A source of a select under a name of its own. Its result carries the name in its type, so a loop
// tells its inputs apart by name, never by their place among the select's arguments: two sources
// with the same result (the two tickers) cannot be mixed up, and an input the loop forgets to handle
// does not build.
template <typename Name, typename Value>
struct From {
    Value value;
};

template <typename Name, typename Source>
class Named {
public:
    using select_result = From<Name, typename Source::select_result>;
    explicit Named(Source& source) : source_(source) {}
    std::optional<select_result> select_poll() {
        std::optional<select_result> named;
        if (auto polled = source_.select_poll()) named.emplace(std::move(*polled));
        return named;
    }
    void select_observe(const std::shared_ptr<async::detail::Observer>& observer, const asio::any_io_executor& ex) {
        source_.select_observe(observer, ex);
    }
    void select_unobserve(const async::detail::Observer* observer) { source_.select_unobserve(observer); }

private:
    Source& source_;
};

template <typename Name, typename Source>
Named<Name, Source> named(Source& source) {
    return Named<Name, Source>(source);
}

template <typename... Handle>
struct Visitor : Handle... {
    using Handle::operator()...;
};
// Spelt out for compilers without deduction for aggregates (clang before 17, which lints this).
template <typename... Handle>
Visitor(Handle...) -> Visitor<Handle...>;

// The main loop's inputs.
struct Stop {};
struct LinkEvents {};
struct DeviceResults {};
struct Retries {};
struct TimeoutCheck {};
struct Retention {};

// The upload task's inputs.
struct ResultIds {};
struct Sweep {};

// What the main loop does after one input: the handler's work (not started yet), and whether it
// leaves the loop after it.
struct Step {
    std::optional<asio::awaitable<void>> work;
    bool leave = false;
};

// Joining a task that was told to end has no limit of its own: the engine's stop limit bounds the
// whole stop sequence and aborts the loop, and with it this wait, when it overruns.
constexpr auto kUnbounded = std::chrono::hours(24);

asio::awaitable<void> stop_sequence(MainLoopContext& ctx) {
    for (auto& task : ctx.connector_tasks) {
        task.abort();
        co_await task.join(kUnbounded);
    }
    ctx.connector_tasks.clear();
    // Every link is told first, so that links still in a request wind down side by side; then each
    // is awaited in turn.
    for (auto& [tenant, control] : ctx.links) control.link_stop.send();
    for (auto& [tenant, control] : ctx.links) co_await join_cloud_link(std::move(control));
    ctx.links.clear();
    VELMOR_LOG_INFO(kLogTarget, "Engine beendet");
}

// Jobs still `received` were not written to their device before the last stop: each is tried again
// before the loop takes its first input.
// Changes an earlier engine of this process kept (a full disk) go in first; a job whose kept
// change moved it on is left alone by the retry.
// Not the accounts that wait for a new activation: without a link they cannot learn whether
// their cloud still wants the job, so their jobs wait for that activation's start.
asio::awaitable<void> retry_waiting_jobs(MainLoopContext& ctx) {
    std::vector<std::string> linked;
    for (const auto& record : ctx.tenants) {
        if (!record.awaiting_reactivation) linked.push_back(record.tenant_id);
    }
    auto rebook_and_read_waiting = [book = ctx.book, ids = std::move(linked)] {
        rebook(book);
        return book.queue->open_jobs_for_tenants(ids, {records::JobStatus::Received});
    };
    auto waiting = co_await async::run_blocking(*ctx.book.pool, std::move(rebook_and_read_waiting));
    if (waiting && *waiting) {
        for (const auto& row : **waiting) {
            if (!row.tenant_id) continue;
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Startup-Retry: Job {}", row.uuid.to_string()));
            RetryMessage message{*row.tenant_id, row.payload_json, row.uuid};
            {
                auto step = ctx.handlers.retry_job(ctx, std::move(message));
                co_await std::move(step);
            }
        }
    }
}

}  // namespace

MainLoopHandlers default_handlers() {
    return MainLoopHandlers{handle_link_event, route_device_result, retry_job, timeout_tick, retention_tick};
}

asio::awaitable<void> queue_pending_results(MainLoopContext& ctx, const std::string& tenant_id) {
    auto it = ctx.links.find(tenant_id);
    if (it == ctx.links.end()) co_return;
    auto read_pending = [queue = ctx.book.queue, tenant_id] { return queue->pending_results_for_tenant(tenant_id); };
    auto reading = queue::call_on_pool(*ctx.book.pool, std::move(read_pending),
                                       {kLogTarget, "Ausstehende Ergebnisse nicht lesbar", tenant_id});
    auto rows = co_await std::move(reading);
    if (!rows) co_return;  // refused, or the loop is being torn down
    if (!rows->empty()) {
        VELMOR_LOG_DEBUG(kLogTarget, fmt::format("{} ausstehende(s) Ergebnis(se) eingereiht", rows->size()),
                         {"tenant_id", tenant_id});
    }
    for (const auto& row : *rows) {
        // The map may change while a send waits for room; look the account up again each time.
        auto entry = ctx.links.find(tenant_id);
        if (entry == ctx.links.end()) co_return;
        auto sender = entry->second.upload_tx;
        (void)co_await sender.send(row.uuid);  // a gone upload task loses only the hand-off
    }
}

asio::awaitable<void> join_cloud_link(LinkControl control) {
    // Closed first: from here on a result handed to this account is refused at once (and stays
    // pending for a later sweep) instead of waiting in a channel whose task is winding down.
    control.upload_tx.close();
    control.link_stop.send();
    co_await control.link_task.join(kUnbounded);
    control.upload_task.abort();
    co_await control.upload_task.join(kUnbounded);
}

asio::awaitable<void> main_loop(MainLoopContext ctx) {
    async::Ticker timeout_ticker(ctx.timeout_check_interval);
    async::Ticker retention_ticker(ctx.retention_interval);
    auto [retry_tx, retry_rx] = async::make_mailbox<RetryMessage>(kRetryChannelCapacity);
    ctx.retry_tx = retry_tx;

    {
        auto step = retry_waiting_jobs(ctx);
        co_await std::move(step);
    }
    co_await clear_request_temps(ctx);  // every waiting job is decided now
    std::vector<std::string> accounts;
    for (const auto& [tenant, control] : ctx.links) accounts.push_back(tenant);
    for (const auto& tenant : accounts) co_await queue_pending_results(ctx, tenant);

    async::Selector selector;
    async::Gated<async::Receiver<connectors::DeviceResult>> device_results(ctx.device_results);
    auto stop = named<Stop>(ctx.stop);
    auto link_events = named<LinkEvents>(ctx.link_events);
    auto results = named<DeviceResults>(device_results);
    auto retries = named<Retries>(retry_rx);
    auto timeout_check = named<TimeoutCheck>(timeout_ticker);
    auto retention = named<Retention>(retention_ticker);
    const MainLoopHandlers& handlers = ctx.handlers;
    const Visitor handle{
        [](From<Stop, async::EventSet>&) {
            return Step{std::nullopt, true};
        },
        [&](From<LinkEvents, std::expected<cloud::LinkEvent, async::AsyncError>>& event) {
            // Closed: no link can send any more, nothing left to do for the cloud.
            if (!event.value) return Step{std::nullopt, true};
            return Step{handlers.link_event(ctx, std::move(*event.value))};
        },
        [&](From<DeviceResults, std::expected<connectors::DeviceResult, async::AsyncError>>& result) {
            if (!result.value) {
                device_results.close();
                return Step{};
            }
            return Step{handlers.device_result(ctx, std::move(*result.value))};
        },
        [&](From<Retries, std::expected<RetryMessage, async::AsyncError>>& message) {
            if (!message.value) return Step{};
            return Step{handlers.retry_job(ctx, std::move(*message.value))};
        },
        [&](From<TimeoutCheck, async::Tick>&) { return Step{handlers.timeout_tick(ctx)}; },
        [&](From<Retention, async::Tick>&) { return Step{handlers.retention_tick(ctx)}; },
    };
    for (;;) {
        auto won = co_await async::select_random_start(*ctx.jitter, selector, stop, link_events, results, retries,
                                                       timeout_check, retention);
        if (!won) break;  // aborted
        Step step = std::visit(handle, *won);
        if (step.work) {
            auto work = std::move(*step.work);
            co_await std::move(work);
        }
        if (step.leave) break;
    }
    co_await stop_sequence(ctx);
}

asio::awaitable<void> upload_sweep_task(UploadSweep sweep, async::Receiver<util::Uuid> ids) {
    async::Ticker ticker(sweep.period);
    async::Selector selector;
    auto upload_one = [&](const util::Uuid& id) -> asio::awaitable<void> {
        if (!sweep.upload) co_return;
        UploadRequest request{id, sweep.tenant_id, sweep.queue, sweep.context, sweep.status_wake, sweep.event_log};
        co_await sweep.upload(std::move(request));
    };
    auto result_ids = named<ResultIds>(ids);
    auto sweeps = named<Sweep>(ticker);
    for (;;) {
        auto won = co_await async::select_random_start(*sweep.jitter, selector, result_ids, sweeps);
        if (!won) co_return;
        if (auto* id = std::get_if<From<ResultIds, std::expected<util::Uuid, async::AsyncError>>>(&*won)) {
            if (!id->value) co_return;  // every sender is gone
            co_await upload_one(*id->value);
            continue;
        }
        auto read_pending = [queue = sweep.queue, tenant = sweep.tenant_id] {
            return queue->pending_results_for_tenant(tenant);
        };
        auto reading = queue::call_on_pool(*sweep.pool, std::move(read_pending),
                                           {kLogTarget, "Upload-Sweep: results_pending_upload fehlgeschlagen"});
        auto rows = co_await std::move(reading);
        if (!rows && rows.error() == queue::Unanswered::Aborted) co_return;
        if (!rows) continue;  // the next sweep tries again
        for (const auto& row : *rows) co_await upload_one(row.uuid);
    }
}

asio::awaitable<void> connector_run_task(records::DeviceConfig device, std::shared_ptr<connectors::Davezizor> connector,
                                         async::Sender<connectors::DeviceResult> results) {
    auto ended = co_await connector->run(std::move(device), std::move(results));
    if (!ended) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Davezizor-Run-Task beendet: {}", ended.error().display()));
    }
}

}  // namespace proxy_core::engine
