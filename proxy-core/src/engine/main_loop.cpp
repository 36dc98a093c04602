#include "proxy_core/engine/main_loop.hpp"

#include <fmt/format.h>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/engine/dispatch.hpp"
#include "proxy_core/async/fair_select.hpp"
#include "proxy_core/engine/flows.hpp"
#include "proxy_core/async/ticker.hpp"
#include "proxy_core/log/log.hpp"

namespace proxy_core::engine {

namespace {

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

}  // namespace

MainLoopHandlers default_handlers() {
    return MainLoopHandlers{handle_link_event, route_device_result, retry_job, timeout_tick, retention_tick};
}

asio::awaitable<void> queue_pending_results(MainLoopContext& ctx, const std::string& tenant_id) {
    auto it = ctx.links.find(tenant_id);
    if (it == ctx.links.end()) co_return;
    auto blocking_work2 = [queue = ctx.book.queue, tenant_id] {
        return queue->pending_results_for_tenant(tenant_id);
    };
    auto rows = co_await async::run_blocking(*ctx.book.pool, std::move(blocking_work2));
    if (!rows) co_return;  // the pool went away: the loop is being torn down
    if (!*rows) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Ausstehende Ergebnisse nicht lesbar: {}", rows->error().display()),
                        {"tenant_id", tenant_id});
        co_return;
    }
    if (!(*rows)->empty()) {
        VELMOR_LOG_DEBUG(kLogTarget, fmt::format("{} ausstehende(s) Ergebnis(se) eingereiht", (*rows)->size()),
                         {"tenant_id", tenant_id});
    }
    for (const auto& row : **rows) {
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

    // Jobs still `received` were not written to their device before the last stop.
    // Changes an earlier engine of this process kept (a full disk) go in first; a job whose kept
    // change moved it on is left alone by the retry.
    auto blocking_work3 = [book = ctx.book, ids = tenant_ids(ctx.tenants)] {
        rebook(book);
        return book.queue->open_jobs_for_tenants(ids, {records::JobStatus::Received});
    };
    auto waiting = co_await async::run_blocking(*ctx.book.pool, std::move(blocking_work3));
    if (waiting && *waiting) {
        for (const auto& row : **waiting) {
            if (!row.tenant_id) continue;
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Startup-Retry: Job {}", row.uuid.to_string()));
            RetryMessage message{*row.tenant_id, row.payload_json, row.uuid};
            // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries
            // that own resources twice (so does every handler call below).
            {
                auto step = ctx.handlers.retry_job(ctx, std::move(message));
                co_await std::move(step);
            }
        }
    }
    co_await clear_request_temps(ctx);  // every waiting job is decided now
    std::vector<std::string> accounts;
    for (const auto& [tenant, control] : ctx.links) accounts.push_back(tenant);
    for (const auto& tenant : accounts) co_await queue_pending_results(ctx, tenant);

    async::Selector selector;
    async::Gated<async::Receiver<connectors::DeviceResult>> device_results(ctx.device_results);
    for (;;) {
        auto won = co_await async::select_random_start(*ctx.jitter, selector, ctx.stop, ctx.link_events, device_results,
                                                retry_rx, timeout_ticker, retention_ticker);
        if (!won) break;  // aborted
        bool leave = false;
        switch (won->index()) {
            case 0:
                leave = true;
                break;
            case 1: {
                auto& event = std::get<1>(*won);
                if (!event) {
                    leave = true;  // no link can send any more: nothing left to do for the cloud
                    break;
                }
                {
                    auto step = ctx.handlers.link_event(ctx, std::move(*event));
                    co_await std::move(step);
                }
                break;
            }
            case 2: {
                auto& result = std::get<2>(*won);
                if (!result) {
                    device_results.close();
                    break;
                }
                {
                    auto step = ctx.handlers.device_result(ctx, std::move(*result));
                    co_await std::move(step);
                }
                break;
            }
            case 3: {
                auto& message = std::get<3>(*won);
                if (message) {
                    auto step = ctx.handlers.retry_job(ctx, std::move(*message));
                    co_await std::move(step);
                }
                break;
            }
            case 4:
                co_await ctx.handlers.timeout_tick(ctx);
                break;
            case 5:
                co_await ctx.handlers.retention_tick(ctx);
                break;
        }
        if (leave) break;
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
    for (;;) {
        auto won = co_await async::select_random_start(*sweep.jitter, selector, ids, ticker);
        if (!won) co_return;
        if (won->index() == 0) {
            auto& id = std::get<0>(*won);
            if (!id) co_return;  // every sender is gone
            co_await upload_one(*id);
            continue;
        }
        auto blocking_work4 = [queue = sweep.queue, tenant = sweep.tenant_id] {
            return queue->pending_results_for_tenant(tenant);
        };
        auto rows = co_await async::run_blocking(*sweep.pool, std::move(blocking_work4));
        if (!rows) co_return;
        if (!*rows) {
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Upload-Sweep: results_pending_upload fehlgeschlagen: {}",
                                                    rows->error().display()));
            continue;
        }
        for (const auto& row : **rows) co_await upload_one(row.uuid);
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
