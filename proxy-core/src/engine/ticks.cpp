/*
 * Two recurring passes of the main loop: one books a time-out for jobs that waited too long for
 * their device, the other removes or empties jobs and results whose retention has run out. Both
 * copy what they need from the context into a lambda, run it on the blocking pool, and log or
 * report after the await, back in the coroutine. Failures are logged or left for a later tick;
 * neither pass returns one to its caller.
 */
#include <fmt/format.h>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/connectors/gdt/archive.hpp"
#include "proxy_core/engine/flows.hpp"
#include "proxy_core/engine/retry.hpp"
#include "proxy_core/log/log.hpp"

namespace proxy_core::engine {

using records::JobStatus;

asio::awaitable<void> timeout_tick(MainLoopContext& ctx) {
    auto blocking_work = [book = ctx.book, ids = tenant_ids(ctx.tenants)] {
        rebook(book);  // changes a full disk refused, before their jobs are judged
        auto rows = book.queue->open_jobs_for_tenants(
            ids, {JobStatus::SentToDevice, JobStatus::AwaitingResult, JobStatus::Received});
        // A job whose change still waits for the database is judged by that change.
        if (rows) {
            // A row read as `Received` with a kept `SentToDevice` stays and is judged as sent. A
            // row whose kept status is no longer open is dropped, so that no time-out is booked on
            // top of its end.
            std::erase_if(*rows, [&](queue::JobRow& row) {
                auto kept = kept_status(book, row.uuid);
                if (!kept) return false;
                row.status = *kept;
                return !is_open_status(*kept);
            });
        }
        return rows;
    };
    auto rows = co_await async::run_blocking(*ctx.book.pool, std::move(blocking_work));
    // The outer value is missing when the pool gave no answer, the inner one when the queue
    // refused the read.
    if (!rows || !*rows) co_return;  // tried again at the next tick
    // Both clocks are read once, so every row is judged at the same moment; `now` is also the time
    // booked with each time-out.
    const std::int64_t now = ctx.book.clock->unix_seconds();
    const auto monotonic_now = ctx.book.clock->monotonic();
    // Collected first and booked afterwards: the judging loop never suspends, while the booking
    // loop does so for every job.
    std::vector<std::pair<std::string, util::Uuid>> overdue;
    for (const auto& row : **rows) {
        if (auto due =
                device_job_timeout(ctx.devices_by_id, ctx.book.dispatch->get(row.uuid), monotonic_now, now, row)) {
            overdue.push_back(std::move(*due));
        }
    }
    for (auto& [tenant, job] : overdue) {
        VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Job {} ist in Timeout gelaufen", job.to_string()));
        // Not a status change through the device: a request file still lying there stays. The
        // status and its report are one step, in the order of every other change.
        auto blocking_step = [book = ctx.book, tenant, job, now] {
            queue::StatusBooking step;
            step.changes.push_back(queue::StatusChange{job, JobStatus::Timeout, std::nullopt, now, tenant, true});
            return engine::book(book, std::move(step));
        };
        auto answer = co_await async::run_blocking(*ctx.book.pool, std::move(blocking_step));
        // No answer ends the whole tick. The overdue jobs not reached yet keep their open status
        // and are found again by a later one.
        if (!answer) co_return;
        // A refused booking is only logged; the loop goes on, so one job's error does not hold up
        // the others.
        if (answer->error) {
            VELMOR_LOG_WARN(kLogTarget,
                            fmt::format("Timeout-Status konnte nicht gesetzt werden: {}", answer->error->display()));
        }
        for (const auto& missing : answer->missing_jobs) {
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Timeout-Status konnte nicht gesetzt werden: {}",
                                                    queue::QueueError::job_not_found(missing).display()));
        }
        // Woken only after the booking has answered, and looked up by tenant at that point, since
        // the loop suspended in between. An account without a running link gets no wake; its
        // booking is unaffected.
        if (auto it = ctx.links.find(tenant); it != ctx.links.end()) {
            async::WakeSignal wake = it->second.status_wake;
            wake.notify();
        }
    }
}

asio::awaitable<void> retention_tick(MainLoopContext& ctx) {
    // One result for each of the three clean-ups, so that a failure in one neither hides nor stops
    // the others.
    struct Outcome {
        std::expected<queue::JobDeletionReport, queue::QueueError> jobs;
        std::expected<std::uint64_t, queue::QueueError> scrubbed;
        std::expected<std::uint64_t, queue::QueueError> results;
    };
    auto blocking_work = [queue = ctx.book.queue, store = ctx.config_store, fallback = ctx.settings,
                          archive = ctx.archive_dir, spool = ctx.spool_dir, now = ctx.book.clock->unix_seconds()] {
        // The settings are read anew at each tick, so changed retention times apply without a
        // restart. Without a store, or when it cannot be read, the context's settings are used.
        records::AppSettings settings = fallback;
        if (store) {
            if (auto loaded = config_store::load_without_tenants(*store)) {
                settings = loaded->second;
            } else {
                VELMOR_LOG_WARN(kLogTarget, fmt::format("Aufbewahrungsdauer nicht lesbar, Wert vom Engine-Start: {}",
                                                        loaded.error().display()));
            }
        }
        const auto hold = std::chrono::hours(static_cast<std::int64_t>(settings.karenz_stunden));
        // Days become seconds: 30 days give 2,592,000. The cast comes before the multiplication,
        // as 25,000 days (2,160,000,000 s) would already overflow 32 bits.
        const auto keep = static_cast<std::int64_t>(settings.ergebnis_tage) * 86'400;
        // Braced initialisers run from left to right: finished jobs are purged, then payloads
        // scrubbed, then uploaded results purged. The first two share the hold in hours, the third
        // uses the seconds above.
        return Outcome{queue->purge_finished_jobs(hold, now, archive, connectors::gdt::archive_request_file),
                       queue->scrub_job_payloads(hold, now), queue->purge_uploaded_results(keep, now, spool)};
    };
    auto done = co_await async::run_blocking(*ctx.book.pool, std::move(blocking_work));
    if (!done) co_return;
    if (!done->jobs) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Retention fehlgeschlagen: {}", done->jobs.error().display()));
    } else {
        const auto& report = *done->jobs;
        if (report.deleted > 0)
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Retention: {} Jobs bereinigt", report.deleted));
        // Archiving, done or failed, also goes to the activity log where there is one; plain
        // deletions appear only in the debug log. A tick that found nothing to do reports nothing.
        if (report.archived > 0 && ctx.event_log) {
            ctx.event_log->push(event_log::EventLevel::Info, "jobs_archived",
                                fmt::format("Aufträge archiviert: {}", report.archived));
        }
        if (report.archive_failed > 0 && ctx.event_log) {
            ctx.event_log->push(
                event_log::EventLevel::Warn, "job_archive_failed",
                fmt::format("Archivierung fehlgeschlagen, {} Aufträge bleiben stehen", report.archive_failed));
        }
    }
    if (!done->scrubbed) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Retention gescheiterter Aufträge fehlgeschlagen: {}",
                                                done->scrubbed.error().display()));
    } else if (*done->scrubbed > 0) {
        VELMOR_LOG_DEBUG(kLogTarget,
                         fmt::format("Retention: Payload von {} gescheiterten Aufträgen geleert", *done->scrubbed));
    }
    if (!done->results) {
        VELMOR_LOG_WARN(kLogTarget,
                        fmt::format("Retention der Ergebnisse fehlgeschlagen: {}", done->results.error().display()));
    } else if (*done->results > 0) {
        VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Retention: {} Ergebnis(se) bereinigt", *done->results));
    }
}

}  // namespace proxy_core::engine
