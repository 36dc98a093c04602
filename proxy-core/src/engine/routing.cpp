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

// A file read again after its result was stored (the program ended before the file was gone, or
// the connector gave up waiting for this answer) is that result, not a second one. True when the
// result is answered here: stored before, or not to be stored now.
asio::awaitable<bool> answered_as_stored_before(MainLoopContext& ctx, connectors::DeviceResult& result) {
    if (!result.source_digest) co_return false;
    auto find_stored = [queue = ctx.book.queue, device_id = result.device_id, digest = *result.source_digest] {
        return queue->result_for_source(device_id, digest);
    };
    auto asking = queue::call_on_pool(*ctx.book.pool, std::move(find_stored),
                                      {kLogTarget, "Ergebnis konnte nicht gespeichert werden"});
    auto stored = co_await std::move(asking);
    if (!stored) {
        // Torn down: the result goes unanswered, its file stays. Refused: without the answer the
        // file could be stored twice, so it stays for a later try.
        if (stored.error() == queue::Unanswered::Refused) result.ack.not_stored();
        co_return true;
    }
    if (const auto& earlier = *stored) {
        VELMOR_LOG_INFO(kLogTarget, "Ergebnis dieser Datei ist bereits gespeichert", {"device_id", result.device_id},
                        {"result_uuid", log::plain(earlier->to_string())});
        result.ack.already_stored();
        co_return true;
    }
    co_return false;
}

// The jobs of the accounts a result may belong to that wait for a result, the candidates' and those
// of accounts the device is no longer shared with (their result is theirs or nobody's); none when
// the database refuses the read, nullopt when the loop is torn down.
asio::awaitable<std::optional<std::vector<queue::JobRow>>> waiting_jobs(MainLoopContext& ctx,
                                                                        const BoundTenants& accounts) {
    std::vector<std::string> tenants(accounts.begin(), accounts.end());
    if (tenants.empty()) co_return std::vector<queue::JobRow>{};
    auto read_open_jobs = [book = ctx.book, tenants = std::move(tenants)] {
        rebook(book);  // kept steps first, where the database takes them now
        auto rows = book.queue->open_jobs_for_tenants(
            tenants,
            {records::JobStatus::Received, records::JobStatus::SentToDevice, records::JobStatus::AwaitingResult});
        // A kept step is the job's status: a delivery the disk refused makes a job still `received`
        // in the database one that waits for this result, and an end (a cancel, a time-out) waiting
        // for the database takes none, since its `result_processed` would follow the end it was
        // reported with. The time-out tick reads them the same way.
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
    if (!rows && rows.error() == queue::Unanswered::Aborted) co_return std::nullopt;
    if (rows) co_return std::move(*rows);
    co_return std::vector<queue::JobRow>{};
}

// The account a result went to, and the job it answers, if any.
struct Owner {
    std::string tenant;
    std::optional<util::Uuid> job;
};

// The owner the match decided, with its activity; nullopt when the result is discarded (it is then
// answered as unclaimed).
std::optional<Owner> owner_of(MainLoopContext& ctx, connectors::DeviceResult& result, const AccountMatch& match,
                              const std::string& label, const std::vector<std::string>& candidates) {
    if (std::holds_alternative<AccountMatch::NotShared>(match.decision)) {
        VELMOR_LOG_WARN(kLogTarget, "Ergebnis verworfen: Gerät keinem Account freigegeben",
                        {"device_id", result.device_id});
        if (ctx.event_log) {
            ctx.event_log->push(
                EventLevel::Warn, "result_discarded_not_shared",
                fmt::format("Ergebnis von Gerät \u201E{}\" verworfen: keinem Account freigegeben", label));
        }
        result.ack.unclaimed();
        return std::nullopt;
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
        return std::nullopt;
    }
    if (const auto* withdrawn = std::get_if<AccountMatch::SharingWithdrawn>(&match.decision)) {
        // The result of this job's patient belongs to the job's practice alone, which may no longer
        // have results of this device: it is set aside where the practice looks, never given to
        // another practice that shares the device now. The job waits on for its time-out.
        VELMOR_LOG_WARN(kLogTarget, "Ergebnis nicht zuordenbar: Gerät dem Account des Auftrags nicht mehr freigegeben",
                        {"device_id", result.device_id}, {"tenant_id", withdrawn->tenant_id},
                        {"job_id", log::plain(withdrawn->job_id.to_string())});
        if (ctx.event_log) {
            ctx.event_log->push_for_tenant(
                withdrawn->tenant_id, EventLevel::Warn, "result_unassignable_sharing_withdrawn",
                fmt::format("Ergebnis von Gerät \u201E{}\" nicht zuordenbar: Gerät dem Account des Auftrags nicht "
                            "mehr freigegeben",
                            label));
        }
        result.ack.unclaimed();
        return std::nullopt;
    }
    if (const auto* lab = std::get_if<AccountMatch::LabTarget>(&match.decision)) {
        if (ctx.event_log) {
            ctx.event_log->push_for_tenant(
                lab->tenant_id, EventLevel::Info, "result_target_lab_request",
                fmt::format(
                    "Ergebnis von Gerät \u201E{}\" dem Account zugeordnet, der es als Ziel für Laboranfragen führt",
                    label));
        }
        return Owner{lab->tenant_id, std::nullopt};
    }
    if (const auto* single = std::get_if<AccountMatch::Single>(&match.decision)) {
        return Owner{single->tenant_id, std::nullopt};
    }
    const auto& matched = std::get<AccountMatch::Matched>(match.decision);
    return Owner{matched.tenant_id, matched.job_id};
}

// A result without values and attachments: its job, if it answers one, is done and the file goes;
// without a job it may still be the only trace of an examination and stays.
asio::awaitable<void> discard_empty(MainLoopContext& ctx, connectors::DeviceResult& result, const Owner& owner,
                                    const std::string& label) {
    if (ctx.event_log) {
        ctx.event_log->push_for_tenant(
            owner.tenant, EventLevel::Info, "result_empty_discarded",
            fmt::format("Ergebnis von Gerät \u201E{}\" ohne Messwerte und Anhänge verworfen", label));
    }
    if (!owner.job) {
        result.ack.unclaimed();
        co_return;
    }
    {
        auto step = set_job_status(ctx.book, ctx.links, owner.tenant, *owner.job, records::JobStatus::ResultProcessed);
        co_await std::move(step);
    }
    result.ack.discarded();
}

// The result's row for the queue, with its attachments' paths as JSON.
queue::NewResult result_row(const MainLoopContext& ctx, const connectors::DeviceResult& result, const Owner& owner,
                            std::string attachments_json) {
    queue::NewResult row;
    row.uuid = result.result_id;
    row.tenant_id = owner.tenant;
    row.job_uuid = owner.job;
    row.device_id = result.device_id;
    row.values_json = records::write_measurements(result.values);
    row.attachments_json = std::move(attachments_json);
    if (!result.notes.empty()) row.notes_json = records::write_string_list(result.notes);
    row.patient_ref = result.patient_ref;
    row.patient_svnr = result.patient_svnr;
    if (result.patient_match) row.patient_match_json = records::write_patient_match(*result.patient_match);
    row.created_at = ctx.book.clock->unix_seconds();
    row.source_digest = result.source_digest;
    return row;
}

// Stores the result and its job's `result_processed` (with its report) in one transaction, answers
// the connector, and hands the result to the account's upload task.
asio::awaitable<void> store_and_hand_over(MainLoopContext& ctx, connectors::DeviceResult& result, const Owner& owner,
                                          queue::NewResult row) {
    queue::StatusBooking step;
    step.stored_result = std::move(row);
    if (owner.job) {
        step.changes.push_back(queue::StatusChange{*owner.job, records::JobStatus::ResultProcessed, std::nullopt,
                                                   ctx.book.clock->unix_seconds(), owner.tenant, true});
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
    if (owner.job) wake_status(ctx.links, owner.tenant);
    auto link = ctx.links.find(owner.tenant);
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

}  // namespace

// Stored before? Then the account: its candidates, their waiting jobs, the match; an empty result
// is discarded after that decision; else it is stored and handed to its account's upload.
asio::awaitable<void> route_device_result(MainLoopContext& ctx, connectors::DeviceResult result) {
    if (co_await answered_as_stored_before(ctx, result)) co_return;

    auto entry = ctx.devices_by_id.find(result.device_id);
    const records::DeviceConfig* device = entry == ctx.devices_by_id.end() ? nullptr : &entry->second.config;
    const std::string label = device ? device->name : result.device_id;
    const BoundTenants bound = result_accounts(ctx);
    const auto candidates = accounts_for_device(device, ctx.tenants, bound);
    auto open = co_await waiting_jobs(ctx, bound);
    if (!open) co_return;

    const AccountMatch match = match_open_jobs(result, device, *open, ctx.tenants, bound);
    const auto owner = owner_of(ctx, result, match, label, candidates);
    if (!owner) co_return;

    if (result.values.empty() && result.attachments.empty()) {
        co_await discard_empty(ctx, result, *owner, label);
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
    co_await store_and_hand_over(ctx, result, *owner, result_row(ctx, result, *owner, std::move(*attachments_json)));
}

}  // namespace proxy_core::engine
