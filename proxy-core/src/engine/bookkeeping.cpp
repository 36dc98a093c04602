#include "proxy_core/engine/bookkeeping.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "proxy_core/queue/per_file.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/log/log.hpp"

// How the bookkeeping keeps its promises:
// - One transaction per step (`queue::Queue::book_status`): a request delivered is `sent_to_device`
//   and what follows it; a cancel is the report of the old status and `cancelled`; an upload is its
//   mark, `uploaded` and its report. A kill leaves the state before or after the step.
// - `book` holds one lock. A refused step (a full disk, a lock held too long, a failed write) is not
//   given up: it often follows a step that cannot be taken back (a request written to the device,
//   an upload the cloud took). It is kept, and every later step queues behind it; the kept steps
//   are written again, oldest first, before any later step and at every `rebook` (each poll's
//   intake, each time-out tick, an engine's stop), until the database takes them. A kept step whose
//   job is gone meanwhile (its account removed) is dropped with its report.
// - Decisions that read a job's status ask `kept_status` too: a job whose cancel, time-out or
//   delivery waits in memory is not cancelled, timed out or written again.
// - `kept_statuses_for` gives every engine on the same queue file the same list, so an engine
//   restart hands the kept steps to the next engine (and the stopping engine tries to write them
//   first).
// - At the bound (`kKeptStatusLimit`, `UnbookedStatuses::limit`) a further refused step is logged as
//   an error and dropped, and the database keeps the state before it. What is dropped there is what
//   the engine finds again from the database once it takes writes: a job left open is judged again
//   by the time-out tick and the poll's reconcile, an upload not marked is uploaded again (under the
//   same result id) by the next sweep. A request is never written twice for it: a request is moved
//   onto its name only after its intent was stored, and a job with an intent and no later status is
//   brought to its end without a new request (dispatch.hpp).
// - The queue handle is shared: its own lock serialises the statements of every task, and its
//   connection waits out a busy database (5 s) instead of failing at once, so a database that
//   another connection holds for a moment delays a status change, never drops it.
// - The dispatch times hold the instant on the monotonic clock for the open statuses (received,
//   sent_to_device, awaiting_result); any other status removes the job. One mutex, held for a
//   single insert, removal or read.
// - A status report wakes the link through its status wake (one stored permit), so it goes out
//   without waiting for the next poll; an account without a running link is not woken and its
//   reports wait in the queue.
// - Cloud information and last-contact times change the in-memory account list at once and the
//   configuration file under its write lock, read afresh, so concurrent changes by commands are
//   kept.

namespace proxy_core::engine {

using records::JobStatus;

void DispatchTimes::opened(const util::Uuid& job, Instant at) {
    std::lock_guard lock(mutex_);
    at_[job] = at;
}

void DispatchTimes::closed(const util::Uuid& job) {
    std::lock_guard lock(mutex_);
    at_.erase(job);
}

std::optional<DispatchTimes::Instant> DispatchTimes::get(const util::Uuid& job) const {
    std::lock_guard lock(mutex_);
    auto it = at_.find(job);
    if (it == at_.end()) return std::nullopt;
    return it->second;
}

std::size_t DispatchTimes::size() const {
    std::lock_guard lock(mutex_);
    return at_.size();
}

bool is_open_status(JobStatus status) {
    return status == JobStatus::Received || status == JobStatus::SentToDevice || status == JobStatus::AwaitingResult;
}

namespace {

// Whether the database refused the write for a while only (a full disk, a lock held too long, a
// failed write), so that it may take it later; a missing job stays missing.
bool worth_again(const queue::QueueError& error) {
    if (error.kind() != queue::QueueError::Sqlite) return false;
    const int primary = error.sqlite_code() & 0xff;
    return primary == SQLITE_FULL || primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_IOERR;
}

// With the lock held: the kept steps, oldest first, until one is still refused. None when none is
// left, else why the oldest left is still refused.
std::optional<queue::QueueError> rebook_locked(queue::Queue& queue, UnbookedStatuses& unbooked) {
    std::size_t done = 0;
    std::optional<queue::QueueError> refused;
    while (done < unbooked.entries.size()) {
        queue::StatusBooking& step = unbooked.entries[done];
        // Gone meanwhile (its account removed): nothing left to report either.
        step.report_missing_jobs = false;
        auto stored = queue.book_status(step);
        if (!stored && worth_again(stored.error())) {
            refused = std::move(stored.error());
            break;
        }
        ++done;
    }
    unbooked.entries.erase(unbooked.entries.begin(), unbooked.entries.begin() + static_cast<std::ptrdiff_t>(done));
    if (done > 0) VELMOR_LOG_INFO(kLogTarget, fmt::format("{} Statusänderung(en) nachgetragen", done));
    return refused;
}

void keep(UnbookedStatuses& unbooked, queue::StatusBooking step) {
    if (unbooked.entries.size() >= unbooked.limit) {
        const std::string job = step.changes.empty() ? std::string("-") : step.changes.front().job_id.to_string();
        VELMOR_LOG_ERROR(kLogTarget, fmt::format("Statusänderung für Job {} verworfen: {} Änderungen warten schon "
                                                 "auf die Datenbank",
                                                 job, unbooked.entries.size()));
        return;
    }
    unbooked.entries.push_back(std::move(step));
}

void track_dispatch(const JobBook& book, const queue::StatusBooking& step) {
    for (const auto& change : step.changes) {
        if (!change.change_status) continue;
        if (is_open_status(change.status)) {
            book.dispatch->opened(change.job_id, book.clock->monotonic());
        } else {
            book.dispatch->closed(change.job_id);
        }
    }
}

void warn_refused(const queue::StatusBooking& step, const queue::QueueError& error) {
    for (const auto& change : step.changes) {
        if (change.change_status) {
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Status für Job {} konnte nicht gesetzt werden: {}",
                                                    change.job_id.to_string(), error.display()));
        }
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Statusmeldung für Job {} konnte nicht eingereiht werden: {}",
                                                change.job_id.to_string(), error.display()));
    }
}

void warn_missing(const BookAnswer& answer) {
    for (const auto& job : answer.missing_jobs) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Status für Job {} konnte nicht gesetzt werden: {}", job.to_string(),
                                                queue::QueueError::job_not_found(job).display()));
    }
}

queue::StatusBooking one_change(std::string_view tenant_id, const util::Uuid& job_id, JobStatus status,
                                std::optional<std::string> error, std::int64_t at, bool change_status) {
    queue::StatusBooking step;
    step.changes.push_back(
        queue::StatusChange{job_id, status, std::move(error), at, std::string(tenant_id), change_status});
    return step;
}

}  // namespace

std::shared_ptr<UnbookedStatuses> kept_statuses_for(const std::filesystem::path& queue_path) {
    return queue::per_queue_file<UnbookedStatuses>(queue_path);
}

BookAnswer book(const JobBook& book, queue::StatusBooking step) {
    track_dispatch(book, step);
    UnbookedStatuses& unbooked = *book.unbooked;
    std::lock_guard lock(unbooked.mutex);
    if (rebook_locked(*book.queue, unbooked)) {
        keep(unbooked, std::move(step));  // behind the kept ones, in its order
        return BookAnswer{Booked::Kept, std::nullopt, {}};
    }
    auto stored = book.queue->book_status(step);
    if (stored) return BookAnswer{Booked::Stored, std::nullopt, std::move(stored->missing_jobs)};
    if (worth_again(stored.error())) {
        keep(unbooked, std::move(step));
        return BookAnswer{Booked::Kept, std::move(stored.error()), {}};
    }
    return BookAnswer{Booked::Refused, std::move(stored.error()), {}};
}

std::expected<queue::BookingReport, queue::QueueError> book_result(const JobBook& book, queue::StatusBooking step) {
    UnbookedStatuses& unbooked = *book.unbooked;
    std::lock_guard lock(unbooked.mutex);
    // Behind a kept step it would overtake it; kept itself, its file would go before its row exists.
    if (auto refused = rebook_locked(*book.queue, unbooked)) return std::unexpected(std::move(*refused));
    auto stored = book.queue->book_status(step);
    if (stored) track_dispatch(book, step);
    return stored;
}

void rebook(const JobBook& book) {
    std::lock_guard lock(book.unbooked->mutex);
    if (!book.unbooked->entries.empty()) (void)rebook_locked(*book.queue, *book.unbooked);
}

std::optional<JobStatus> kept_status(const JobBook& book, const util::Uuid& job_id) {
    std::lock_guard lock(book.unbooked->mutex);
    std::optional<JobStatus> latest;
    for (const auto& step : book.unbooked->entries) {
        for (const auto& change : step.changes) {
            if (change.change_status && change.job_id == job_id) latest = change.status;
        }
    }
    return latest;
}

bool upload_kept(const JobBook& book, const util::Uuid& result_id) {
    std::lock_guard lock(book.unbooked->mutex);
    for (const auto& step : book.unbooked->entries) {
        if (step.uploaded_result == result_id) return true;
    }
    return false;
}

Booked store_step(const JobBook& book_of, queue::StatusBooking step) {
    const queue::StatusBooking copy = step;  // for the warnings
    const BookAnswer answer = book(book_of, std::move(step));
    if (answer.error) warn_refused(copy, *answer.error);
    warn_missing(answer);
    return answer.booked;
}

void store_status_message(const JobBook& book, std::int64_t now, std::string_view tenant_id, const util::Uuid& job_id,
                          JobStatus status) {
    store_step(book, one_change(tenant_id, job_id, status, std::nullopt, now, false));
}

void store_job_status(const JobBook& book, std::string_view tenant_id, const util::Uuid& job_id, JobStatus status,
                      const std::optional<std::string>& error) {
    store_step(book, one_change(tenant_id, job_id, status, error, book.clock->unix_seconds(), true));
}

void wake_status(const LinkControls& links, std::string_view tenant_id) {
    if (auto it = links.find(tenant_id); it != links.end()) {
        async::WakeSignal wake = it->second.status_wake;  // copies share the one signal
        wake.notify();
    }
}

asio::awaitable<void> book_step(const JobBook& book, const LinkControls& links, std::string tenant_id,
                                queue::StatusBooking step) {
    // The blocking part owns copies of everything it touches: an aborted caller leaves it running.
    auto blocking_work = [book, step = std::move(step)]() mutable { store_step(book, std::move(step)); };
    co_await async::run_blocking(*book.pool, std::move(blocking_work));
    wake_status(links, tenant_id);
}

asio::awaitable<void> set_job_status(const JobBook& book, const LinkControls& links, std::string tenant_id,
                                     util::Uuid job_id, JobStatus status, std::optional<std::string> error) {
    auto step = one_change(tenant_id, job_id, status, std::move(error), book.clock->unix_seconds(), true);
    auto booking = book_step(book, links, std::move(tenant_id), std::move(step));
    co_await std::move(booking);
}

asio::awaitable<void> set_job_statuses(const JobBook& book, const LinkControls& links, std::string tenant_id,
                                       util::Uuid job_id, std::vector<JobStatus> statuses) {
    const std::int64_t now = book.clock->unix_seconds();
    queue::StatusBooking step;
    for (JobStatus status : statuses) {
        step.changes.push_back(queue::StatusChange{job_id, status, std::nullopt, now, tenant_id, true});
    }
    auto booking = book_step(book, links, std::move(tenant_id), std::move(step));
    co_await std::move(booking);
}

asio::awaitable<void> queue_status_message(const JobBook& book, const LinkControls& links, std::string tenant_id,
                                           util::Uuid job_id, JobStatus status) {
    auto step = one_change(tenant_id, job_id, status, std::nullopt, book.clock->unix_seconds(), false);
    auto booking = book_step(book, links, std::move(tenant_id), std::move(step));
    co_await std::move(booking);
}

namespace {

records::TenantRecord* first_record(std::vector<records::TenantRecord>& tenants, std::string_view tenant_id) {
    for (auto& tenant : tenants) {
        if (tenant.tenant_id == tenant_id) return &tenant;
    }
    return nullptr;
}

}  // namespace

void persist_cloud_info(const config_store::ConfigStore& store, std::vector<records::TenantRecord>& tenants,
                        std::string_view tenant_id, const records::BindingIdentity& identity, std::int64_t now) {
    if (auto* record = first_record(tenants, tenant_id)) records::merge_identity(*record, identity, now);
    auto written = config_store::update(store, [&](records::ConfigFile& file) {
        if (auto* record = first_record(file.tenants, tenant_id)) records::merge_identity(*record, identity, now);
    });
    if (!written) {
        VELMOR_LOG_WARN(kLogTarget,
                        fmt::format("Cloud-Auskunft konnte nicht gespeichert werden: {}", written.error().display()),
                        {"tenant_id", tenant_id});
    }
}

void persist_last_seen(const config_store::ConfigStore& store, std::vector<records::TenantRecord>& tenants,
                       std::string_view tenant_id, std::optional<std::int64_t> last_seen_at) {
    if (auto* record = first_record(tenants, tenant_id)) record->last_seen_at = last_seen_at;
    auto written = config_store::update(store, [&](records::ConfigFile& file) {
        if (auto* record = first_record(file.tenants, tenant_id)) record->last_seen_at = last_seen_at;
    });
    if (!written) {
        VELMOR_LOG_WARN(kLogTarget,
                        fmt::format("Letzter Kontakt konnte nicht gespeichert werden: {}", written.error().display()),
                        {"tenant_id", tenant_id});
    }
}

void refresh_hello_payload(cloud::HelloPayloads& payloads, const std::vector<records::TenantRecord>& tenants,
                           const std::vector<EngineDevice>& devices, std::string_view app_version,
                           std::uint64_t default_poll, const std::string& tenant_id) {
    std::optional<std::string> company;
    for (const auto& tenant : tenants) {
        if (tenant.tenant_id == tenant_id) {
            company = tenant.company_uuid;
            break;
        }
    }
    payloads.rebuild(tenant_id, default_poll,
                     [&](std::uint64_t poll) { return build_hello_payload(devices, company, app_version, poll); });
}

void handle_rejected_attachments(std::string_view tenant_id, queue::Queue& queue, event_log::EventLog& events,
                                 const util::Uuid& result_id, const std::vector<records::SkippedFile>& skipped) {
    std::vector<std::filesystem::path> removable;
    if (auto taken = queue.apply_rejected_attachments(result_id, skipped)) {
        removable = std::move(*taken);
    } else {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Upload-Worker: abgelehnte Anhänge von {} nicht vermerkt: {}",
                                                result_id.to_string(), taken.error().display()));
    }
    for (const auto& entry : skipped) {
        VELMOR_LOG_WARN(kLogTarget, "Anhang von der Cloud nicht übernommen", {"result_uuid", result_id.to_string()},
                        {"datei", entry.file}, {"grund", entry.reason});
        events.push_for_tenant(tenant_id, event_log::EventLevel::Warn, "result_file_rejected",
                               fmt::format("Anhang nicht übernommen: {} ({})", entry.file, entry.reason));
    }
    for (const auto& path : removable) {
        std::error_code ec;
        if (!std::filesystem::remove(path, ec) || ec) {
            // A copy that is already gone is reported like any other failure: the spool should hold it.
            const std::string text =
                ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Abgelehnter Anhang nicht löschbar: {}", text),
                            {"result_uuid", result_id.to_string()});
        }
    }
}

std::string error_text_of_body(std::uint16_t status, std::string_view body) {
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        auto it = parsed.find("error");
        if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
    return fmt::format("HTTP {}", status);
}

std::optional<std::string> owned_text(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    for (std::size_t i = 0; i < text->size();) {
        // A byte that starts no valid sequence decodes as U+FFFD, which is not white space.
        if (!proxy_core::util::is_unicode_space(proxy_core::util::next_code_point(*text, i))) return std::string(*text);
    }
    return std::nullopt;
}

}  // namespace proxy_core::engine
