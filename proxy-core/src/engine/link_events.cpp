#include <set>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/engine/dispatch.hpp"
#include "proxy_core/engine/flows.hpp"
#include "proxy_core/engine/retry.hpp"
#include "proxy_core/config_store/removal.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/on_pool.hpp"

namespace proxy_core::engine {

using records::JobStatus;
using CancelResult = std::expected<void, connectors::DavezizorError>;

namespace {

asio::awaitable<CancelResult> cancel_exam_of(std::shared_ptr<connectors::Davezizor> connector,
                                             connectors::CancelJob job, records::DeviceConfig device) {
    auto cancelled = connector->cancel_exam(job, device);
    CancelResult result = co_await std::move(cancelled);
    co_return result;
}

asio::awaitable<void> store_cloud_info(MainLoopContext& ctx, const std::string& tenant,
                                       records::BindingIdentity identity) {
    if (ctx.config_store) {
        // The blocking part works on its own copy of the account list, handed back after.
        auto blocking_work = [store = ctx.config_store, tenants = ctx.tenants, tenant, identity = std::move(identity),
                              now = ctx.book.clock->unix_seconds()]() mutable {
            persist_cloud_info(*store, tenants, tenant, identity, now);
            return tenants;
        };
        auto tenants = co_await async::run_blocking(*ctx.book.pool, std::move(blocking_work));
        if (tenants) ctx.tenants = std::move(*tenants);
    }
    if (ctx.hello_payloads && ctx.devices) {
        refresh_hello_payload(*ctx.hello_payloads, ctx.tenants, *ctx.devices, ctx.app_version,
                              ctx.settings.abruf_sekunden, tenant);
    }
}

}  // namespace

asio::awaitable<void> handle_link_event(MainLoopContext& ctx, cloud::LinkEvent event) {
    const std::string tenant = event.tenant_id;
    if (std::holds_alternative<cloud::LinkEvent::Davezized>(event.state)) {
        VELMOR_LOG_DEBUG(kLogTarget, "Cloud-Link verbunden", {"tenant_id", tenant});
        if (ctx.link_status) ctx.link_status->set_connected(tenant, true);
        co_await queue_pending_results(ctx, tenant);
    } else if (std::holds_alternative<cloud::LinkEvent::Disconnected>(event.state)) {
        VELMOR_LOG_DEBUG(kLogTarget, "Cloud-Link getrennt", {"tenant_id", tenant});
        if (ctx.link_status) ctx.link_status->set_connected(tenant, false);
    } else if (std::holds_alternative<cloud::LinkEvent::DavezizFailed>(event.state)) {
        VELMOR_LOG_DEBUG(kLogTarget, "Cloud-Link: Verbindungsversuch fehlgeschlagen", {"tenant_id", tenant});
        if (ctx.link_status) ctx.link_status->set_connected(tenant, false);
    } else if (auto* list = std::get_if<cloud::LinkEvent::OpenList>(&event.state)) {
        if (ctx.link_status) ctx.link_status->set_last_contact(tenant, ctx.book.clock->unix_seconds());
        {
            auto step = reconcile_open_jobs(ctx, tenant, list->jobs);
            co_await std::move(step);
        }
        for (const auto& job : list->jobs) co_await intake_job(ctx, tenant, job);
    } else if (auto* info = std::get_if<cloud::LinkEvent::CloudInfo>(&event.state)) {
        {
            auto step = store_cloud_info(ctx, tenant, std::move(info->identity));
            co_await std::move(step);
        }
    } else if (std::holds_alternative<cloud::LinkEvent::Revoked>(event.state)) {
        {
            auto step = tear_down_binding(ctx, tenant, TearDown::Revoked);
            co_await std::move(step);
        }
    } else if (std::holds_alternative<cloud::LinkEvent::ReonboardingRequired>(event.state)) {
        {
            auto step = tear_down_binding(ctx, tenant, TearDown::ReonboardingRequired);
            co_await std::move(step);
        }
    }
}

asio::awaitable<void> reconcile_open_jobs(MainLoopContext& ctx, const std::string& tenant_id,
                                          const std::vector<cloud::OpenJob>& jobs) {
    std::set<util::Uuid> listed;
    for (const auto& job : jobs) listed.insert(job.job_id);
    auto blocking_work = [book = ctx.book, tenant_id] {
        rebook(book);  // changes the database refused before, ahead of any new decision
        auto rows = book.queue->open_jobs_for_tenants(
            {tenant_id}, {JobStatus::Received, JobStatus::SentToDevice, JobStatus::AwaitingResult});
        // A job whose cancel (or other end) still waits for the database is not open any more: it
        // is cancelled once, not once a poll.
        if (rows) {
            std::erase_if(*rows, [&](const queue::JobRow& row) {
                auto kept = kept_status(book, row.uuid);
                return kept && !is_open_status(*kept);
            });
        }
        return rows;
    };
    auto rows = co_await async::run_blocking(*ctx.book.pool, std::move(blocking_work));
    if (!rows) co_return;
    std::vector<queue::JobRow> local;
    if (*rows) local = std::move(**rows);  // unreadable counts as none: nothing is cancelled on a guess
    std::size_t cancelled = 0;
    for (const auto& row : local) {
        if (listed.contains(row.uuid)) {
            // Listed again while its cancel waited for the device: the cloud wants it after all.
            ctx.cancels_waiting.erase(row.uuid);
            continue;
        }
        // Its cancel is tried again by its own timer; one more now would start a second one.
        if (ctx.cancels_waiting.contains(row.uuid)) continue;
        VELMOR_LOG_DEBUG(kLogTarget,
                         fmt::format("Job {} nicht mehr in der offenen Liste → abgebrochen", row.uuid.to_string()));
        {
            auto step = cancel_open_job(ctx, row.uuid);
            co_await std::move(step);
        }
        ++cancelled;
    }
    VELMOR_LOG_DEBUG(kLogTarget, "Abgleich der offenen Aufträge", {"tenant_id", tenant_id},
                     {"offene_liste", listed.size()}, {"lokal_offen", local.size()}, {"abgebrochen", cancelled});
}

namespace {

// `again`: a cancel that waited for its device, tried once more. It is left when the job has
// ended meanwhile (its time-out, its result): the cloud has heard of that end, and a `cancelled`
// after it would go backwards.
asio::awaitable<void> cancel_job(MainLoopContext& ctx, util::Uuid job_id, bool again) {
    // Waiting again only when this attempt cannot reach the device either.
    ctx.cancels_waiting.erase(job_id);
    auto blocking_work = [book = ctx.book, job_id] {
        auto loaded = book.queue->job_by_uuid(job_id);
        return std::pair(std::move(loaded), kept_status(book, job_id));
    };
    auto both = co_await async::run_blocking(*ctx.book.pool, std::move(blocking_work));
    if (!both) co_return;
    auto& [loaded, kept] = *both;
    if (!loaded || !*loaded) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Abbruch für unbekannten Job {}", job_id.to_string()));
        co_return;
    }
    queue::JobRow row = **loaded;
    if (kept) {
        // The status a kept change gave the job is its status; one that ended it leaves nothing to cancel.
        if (!is_open_status(*kept)) co_return;
        row.status = *kept;
    }
    if (again && !is_open_status(row.status)) co_return;
    if (!row.tenant_id) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Abbruch für Job {} ohne Bindung", job_id.to_string()));
        co_return;
    }
    auto device = ctx.devices_by_id.find(row.device_id);
    const bool on_device = row.status == JobStatus::SentToDevice || row.status == JobStatus::AwaitingResult;
    // The report of the status the device keeps and `cancelled` are one step, in this order.
    const std::int64_t now = ctx.book.clock->unix_seconds();
    queue::StatusBooking step;
    if (device != ctx.devices_by_id.end() && row.status != JobStatus::Received) {
        if (on_device && device->second.capabilities.supports_cancel) {
            auto connector = ctx.registry ? ctx.registry->get(device->second.config.connector) : nullptr;
            if (connector) {
                // The payload lets the connector tell this job's request file from another job's.
                std::optional<records::JobPayload> payload;
                if (auto parsed = records::parse_job_payload(row.payload_json)) payload = std::move(*parsed);
                auto on_pool = asio::co_spawn(
                    ctx.book.pool->executor(),
                    cancel_exam_of(connector, connectors::CancelJob{job_id, row.status, std::move(payload)},
                                   device->second.config),
                    asio::use_awaitable);
                const CancelResult cancelled = co_await std::move(on_pool);
                if (!cancelled && cancelled.error().is_busy()) {
                    // The device's folder could not be reached (a share gone for a moment): the
                    // request may still lie there, and the device would run an examination nobody
                    // wants. The job stays open and its cancel is tried again as a busy write is,
                    // until the request is known to be gone or the job times out.
                    VELMOR_LOG_DEBUG(kLogTarget,
                                     fmt::format("Abbruch von Job {} wartet auf das Gerät", job_id.to_string()));
                    RetryMessage later{*row.tenant_id, row.payload_json, job_id, RetryMessage::Kind::Cancel};
                    auto scheduling = retry_after_busy_delay(ctx, std::move(later), row.device_id);
                    if (co_await std::move(scheduling)) ctx.cancels_waiting.insert(job_id);
                    co_return;
                }
                if (!cancelled) {
                    VELMOR_LOG_WARN(kLogTarget, fmt::format("cancel_exam fehlgeschlagen für Job {}: {}",
                                                            job_id.to_string(), cancelled.error().display()));
                }
            }
        } else {
            step.changes.push_back(queue::StatusChange{job_id, row.status, std::nullopt, now, *row.tenant_id, false});
        }
    }
    step.changes.push_back(queue::StatusChange{job_id, JobStatus::Cancelled, std::nullopt, now, *row.tenant_id, true});
    {
        auto booking = book_step(ctx.book, ctx.links, *row.tenant_id, std::move(step));
        co_await std::move(booking);
    }
}

}  // namespace

asio::awaitable<void> cancel_open_job(MainLoopContext& ctx, util::Uuid job_id) {
    auto step = cancel_job(ctx, job_id, false);
    co_await std::move(step);
}

asio::awaitable<void> retry_cancel(MainLoopContext& ctx, util::Uuid job_id) {
    // Only while the cancel still waits: a list that holds the job again has taken it back.
    if (!ctx.cancels_waiting.contains(job_id)) co_return;
    auto step = cancel_job(ctx, job_id, true);
    co_await std::move(step);
}

asio::awaitable<void> intake_job(MainLoopContext& ctx, const std::string& tenant_id, const cloud::OpenJob& job) {
    const std::string payload_json = records::write_job_payload(job.payload);
    std::string device_id;
    if (const auto* order = std::get_if<records::ExamOrder>(&job.payload)) {
        device_id = order->device_id;
    } else if (std::holds_alternative<records::GdtFileOrder>(job.payload)) {
        if (auto target = lab_request_target(ctx, tenant_id)) device_id = target->id;
    }
    auto insert = [book = ctx.book, id = job.job_id, device_id, payload_json, tenant_id,
                   now = ctx.book.clock->unix_seconds()] {
        // The job may be one whose status changes the disk refused before: they go in first.
        rebook(book);
        // The job and its `received` report are one fact. Not kept when refused: the job stays the
        // cloud's, whose next poll brings it again.
        auto inserted = book.queue->insert_job_reported(id, device_id, payload_json, now, tenant_id);
        if (inserted && !*inserted) book.dispatch->opened(id, book.clock->monotonic());
        return inserted;
    };
    const std::string id = job.job_id.to_string();
    auto inserting = queue::call_on_pool(*ctx.book.pool, std::move(insert),
                                         {kLogTarget, fmt::format("Job {} konnte nicht eingefügt werden", id)});
    auto inserted = co_await std::move(inserting);
    if (!inserted) co_return;
    if (*inserted) {
        VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Job {} bereits bekannt (idempotent)", id));
        co_return;
    }
    if (auto it = ctx.links.find(tenant_id); it != ctx.links.end()) {
        async::WakeSignal wake = it->second.status_wake;
        wake.notify();
    }
    auto admission = admit_job(ctx, tenant_id, device_id, job.job_id);
    if (!co_await std::move(admission)) co_return;
    {
        auto step = write_lab_request(ctx, job.job_id, tenant_id, payload_json, job.payload);
        co_await std::move(step);
    }
}

asio::awaitable<void> tear_down_binding(MainLoopContext& ctx, std::string tenant_id, TearDown kind) {
    const bool revoked = kind == TearDown::Revoked;
    VELMOR_LOG_DEBUG(
        kLogTarget,
        revoked ? "Widerruf durch die Cloud gemeldet" : "Re-Onboarding erforderlich (Refresh terminal abgelehnt)",
        {"tenant_id", tenant_id});
    if (auto it = ctx.links.find(tenant_id); it != ctx.links.end()) {
        LinkControl control = std::move(it->second);
        ctx.links.erase(it);
        {
            auto step = join_cloud_link(std::move(control));
            co_await std::move(step);
        }
    }
    if (ctx.link_status) {
        ctx.link_status->set_exit(tenant_id, revoked ? LinkExit::Revoked : LinkExit::ReonboardingRequired);
    }
    if (revoked) {
        if (ctx.config_store && ctx.token_store) {
            auto remove = [queue = ctx.book.queue, store = ctx.config_store, tokens = ctx.token_store, tenant_id] {
                return config_store::remove_tenant(*queue, *store, *tokens, tenant_id);
            };
            auto removing =
                queue::call_on_pool(*ctx.book.pool, std::move(remove),
                                    {kLogTarget, "Abräumen der widerrufenen Bindung fehlgeschlagen", tenant_id});
            (void)co_await std::move(removing);
        }
        std::erase_if(ctx.tenants, [&](const records::TenantRecord& record) { return record.tenant_id == tenant_id; });
        if (ctx.event_log) {
            ctx.event_log->push_for_tenant(tenant_id, event_log::EventLevel::Warn, "binding_revoked",
                                           "Verbindung in der Cloud widerrufen, Daten dieser Bindung entfernt");
        }
    } else {
        for (auto& record : ctx.tenants) {
            if (record.tenant_id == tenant_id) record.awaiting_reactivation = true;
        }
        // The mark goes into the configuration file before the tokens go: a record without tokens
        // and without the mark is a remnant that the next start forgets, with its jobs and results.
        // Without the mark stored the tokens stay, and the next start meets the refusal again.
        bool marked = true;
        if (ctx.config_store) {
            auto mark = [store = ctx.config_store, tenant_id] {
                return config_store::set_awaiting_reactivation(*store, tenant_id, true);
            };
            auto marking = queue::call_on_pool(*ctx.book.pool, std::move(mark),
                                               {kLogTarget, "Neu-Aktivierung nicht vermerkt", tenant_id});
            marked = static_cast<bool>(co_await std::move(marking));
        }
        if (ctx.token_store && marked) {
            auto purge = [tokens = ctx.token_store, tenant_id] {
                return config_store::purge_tokens_only(*tokens, tenant_id);
            };
            auto purging = queue::call_on_pool(*ctx.book.pool, std::move(purge),
                                               {kLogTarget, "purge_tokens_only fehlgeschlagen", tenant_id});
            (void)co_await std::move(purging);
        }
        if (ctx.event_log) {
            ctx.event_log->push_for_tenant(tenant_id, event_log::EventLevel::Warn, "binding_reonboarding_required",
                                           "Neu-Aktivierung nötig, gepufferte Ergebnisse bleiben erhalten");
        }
    }
    VELMOR_LOG_INFO(kLogTarget, "Bindung abgebaut", {"tenant_id", tenant_id});
}

}  // namespace proxy_core::engine
