#include <fmt/format.h>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/engine/flows.hpp"
#include "proxy_core/engine/matching.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/on_pool.hpp"
#include "proxy_core/records/result.hpp"

namespace proxy_core::engine {

using event_log::EventLevel;

namespace {

// The accounts a result may belong to: those whose link runs, and those that wait for a new
// activation. A waiting account is still the practice its jobs and patients belong to: a result of
// its device stays with it (uploaded once it is activated again) and is never the other account's
// by default.
BoundTenants result_accounts(const MainLoopContext& ctx) {
    BoundTenants bound;
    for (const auto& [tenant, control] : ctx.links) bound.insert(tenant);
    for (const auto& record : ctx.tenants) {
        if (record.awaiting_reactivation) bound.insert(record.tenant_id);
    }
    return bound;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ",";
        out += item;
    }
    return out;
}

}  // namespace

asio::awaitable<void> route_device_result(MainLoopContext& ctx, connectors::DeviceResult result) {
    // A file read again after its result was stored (the program ended before the file was gone,
    // or the connector gave up waiting for this answer) is that result, not a second one.
    if (result.source_digest) {
        auto find_stored = [queue = ctx.book.queue, device_id = result.device_id, digest = *result.source_digest] {
            return queue->result_for_source(device_id, digest);
        };
        auto asking = queue::call_on_pool(*ctx.book.pool, std::move(find_stored),
                                          {kLogTarget, "Ergebnis konnte nicht gespeichert werden"});
        auto stored = co_await std::move(asking);
        if (!stored) {
            // Torn down: the result goes unanswered, its file stays. Refused: without the answer
            // the file could be stored twice, so it stays for a later try.
            if (stored.error() == queue::Unanswered::Refused) result.ack.not_stored();
            co_return;
        }
        if (const auto& earlier = *stored) {
            VELMOR_LOG_INFO(kLogTarget, "Ergebnis dieser Datei ist bereits gespeichert",
                            {"device_id", result.device_id}, {"result_uuid", log::plain(earlier->to_string())});
            result.ack.already_stored();
            co_return;
        }
    }

    auto entry = ctx.devices_by_id.find(result.device_id);
    const records::DeviceConfig* device = entry == ctx.devices_by_id.end() ? nullptr : &entry->second.config;
    const std::string label = device ? device->name : result.device_id;
    const BoundTenants bound = result_accounts(ctx);
    const auto candidates = accounts_for_device(device, ctx.tenants, bound);

    std::vector<queue::JobRow> open;
    if (!candidates.empty()) {
        auto read_open_jobs = [book = ctx.book, candidates] {
            rebook(book);  // kept steps first, where the database takes them now
            auto rows = book.queue->open_jobs_for_tenants(
                candidates,
                {records::JobStatus::Received, records::JobStatus::SentToDevice, records::JobStatus::AwaitingResult});
            // A kept step is the job's status: a delivery the disk refused makes a job still
            // `received` in the database one that waits for this result, and an end (a cancel, a
            // time-out) waiting for the database takes none, since its `result_processed` would
            // follow the end it was reported with. The time-out tick reads them the same way.
            if (rows) {
                std::erase_if(*rows, [&](queue::JobRow& row) {
                    row.status = kept_status(book, row.uuid).value_or(row.status);
                    return row.status != records::JobStatus::SentToDevice &&
                           row.status != records::JobStatus::AwaitingResult;
                });
            }
            return rows;
        };
        auto reading = queue::call_on_pool(*ctx.book.pool, std::move(read_open_jobs),
                                           {kLogTarget, "Offene Aufträge konnten nicht gelesen werden"});
        auto rows = co_await std::move(reading);
        // Torn down: the result goes unanswered, its file stays. Refused: matched against none.
        if (!rows && rows.error() == queue::Unanswered::Aborted) co_return;
        if (rows) open = std::move(*rows);
    }

    const AccountMatch match = match_open_jobs(result, device, open, ctx.tenants, bound);
    std::string tenant;
    std::optional<util::Uuid> job;
    if (std::holds_alternative<AccountMatch::NotShared>(match.decision)) {
        VELMOR_LOG_WARN(kLogTarget, "Ergebnis verworfen: Gerät keinem Account freigegeben",
                        {"device_id", result.device_id});
        if (ctx.event_log) {
            ctx.event_log->push(
                EventLevel::Warn, "result_discarded_not_shared",
                fmt::format("Ergebnis von Gerät \u201E{}\" verworfen: keinem Account freigegeben", label));
        }
        result.ack.unclaimed();
        co_return;
    }
    if (const auto* ambiguous = std::get_if<AccountMatch::Ambiguous>(&match.decision)) {
        VELMOR_LOG_WARN(kLogTarget, "Ergebnis verworfen: mehrere freigegebene Accounts, kein offener Auftrag",
                        {"device_id", result.device_id}, {"tenants", joined(candidates)});
        if (ctx.event_log) {
            ctx.event_log->push(
                EventLevel::Warn, "result_discarded_ambiguous",
                fmt::format("Ergebnis von Gerät \u201E{}\" verworfen: {} Accounts freigegeben, kein offener Auftrag",
                            label, ambiguous->candidates));
        }
        result.ack.unclaimed();
        co_return;
    }
    if (const auto* lab = std::get_if<AccountMatch::LabTarget>(&match.decision)) {
        tenant = lab->tenant_id;
        if (ctx.event_log) {
            ctx.event_log->push_for_tenant(
                tenant, EventLevel::Info, "result_target_lab_request",
                fmt::format(
                    "Ergebnis von Gerät \u201E{}\" dem Account zugeordnet, der es als Ziel für Laboranfragen führt",
                    label));
        }
    } else if (const auto* single = std::get_if<AccountMatch::Single>(&match.decision)) {
        tenant = single->tenant_id;
    } else {
        const auto& matched = std::get<AccountMatch::Matched>(match.decision);
        tenant = matched.tenant_id;
        job = matched.job_id;
    }

    if (result.values.empty() && result.attachments.empty()) {
        if (ctx.event_log) {
            ctx.event_log->push_for_tenant(
                tenant, EventLevel::Info, "result_empty_discarded",
                fmt::format("Ergebnis von Gerät \u201E{}\" ohne Messwerte und Anhänge verworfen", label));
        }
        if (job) {
            {
                auto step = set_job_status(ctx.book, ctx.links, tenant, *job, records::JobStatus::ResultProcessed);
                co_await std::move(step);
            }
            result.ack.discarded();  // the job is done and nothing in the file is wanted any more
        } else {
            result.ack.unclaimed();  // it may still be the only trace of an examination: keep it
        }
        co_return;
    }

    // A path that cannot be written as JSON would store the result without its files and upload it
    // as complete: such a result is not stored, and its file stays for another try.
    auto attachments_json = records::write_attachment_paths(result.attachments);
    if (!attachments_json) {
        VELMOR_LOG_WARN(kLogTarget,
                        fmt::format("Ergebnis konnte nicht gespeichert werden: {}", attachments_json.error().text()));
        result.ack.not_stored();
        co_return;
    }
    queue::NewResult row;
    row.uuid = result.result_id;
    row.tenant_id = tenant;
    row.job_uuid = job;
    row.device_id = result.device_id;
    row.values_json = records::write_measurements(result.values);
    row.attachments_json = std::move(*attachments_json);
    if (!result.notes.empty()) row.notes_json = records::write_string_list(result.notes);
    row.patient_ref = result.patient_ref;
    row.patient_svnr = result.patient_svnr;
    if (result.patient_match) row.patient_match_json = records::write_patient_match(*result.patient_match);
    row.created_at = ctx.book.clock->unix_seconds();
    row.source_digest = result.source_digest;
    // The result and its job's `result_processed` (with its report) are one transaction.
    queue::StatusBooking step;
    step.stored_result = std::move(row);
    if (job) {
        step.changes.push_back(queue::StatusChange{*job, records::JobStatus::ResultProcessed, std::nullopt,
                                                   ctx.book.clock->unix_seconds(), tenant, true});
    }
    auto insert = [book = ctx.book, step = std::move(step)]() mutable { return book_result(book, std::move(step)); };
    auto inserting = queue::call_on_pool(*ctx.book.pool, std::move(insert),
                                         {kLogTarget, "Ergebnis konnte nicht gespeichert werden"});
    auto inserted = co_await std::move(inserting);
    if (!inserted) {
        if (inserted.error() == queue::Unanswered::Refused) result.ack.not_stored();
        co_return;
    }
    result.ack.stored();
    VELMOR_LOG_DEBUG(kLogTarget, "Ergebnis gespeichert", {"result_uuid", log::plain(result.result_id.to_string())});
    for (const auto& missing : inserted->missing_jobs) {
        VELMOR_LOG_WARN(kLogTarget,
                        fmt::format("Status für Job {} konnte nicht gesetzt werden: {}", missing.to_string(),
                                    queue::QueueError::job_not_found(missing).display()));
    }
    if (job) wake_status(ctx.links, tenant);
    auto link = ctx.links.find(tenant);
    bool handed = false;
    if (link != ctx.links.end()) {
        auto sender = link->second.upload_tx;
        handed = static_cast<bool>(co_await sender.send(result.result_id));
    }
    if (!handed) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Upload-Worker nicht erreichbar — UUID {} beim nächsten Start",
                                                result.result_id.to_string()));
    }
}

}  // namespace proxy_core::engine
