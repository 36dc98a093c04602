/*
 * Takes one result from the queue to the cloud and stores the outcome. UploadRun loads the row and
 * checks that it is due, looks up and assigns the customer while the match is pending, uploads,
 * and then either books the upload or settles the failure. Queue calls run on the blocking pool,
 * and control returns to the coroutine between them. A step that gets no answer from the queue
 * ends the run, with the row left for a later one; the row's own fields tell that run where to go
 * on.
 */
#include "proxy_core/upload/worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "proxy_core/cloud/queries.hpp"
#include "proxy_core/records/customer.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/on_pool.hpp"

namespace proxy_core::upload {

namespace {

using event_log::EventLevel;
constexpr std::string_view kTarget = kWorkerLogTarget;

// Queue work off the event loop. None when the task is being aborted: the call then just ends.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> blocking(const UploadContext& context, F f) {
    auto& pool = async::BlockingPool::given_or_shared(context.pool);
    auto ran = co_await async::run_blocking(pool, std::move(f));
    if (!ran) co_return std::nullopt;
    co_return std::move(*ran);
}

// A queue call off the event loop; a refusal is logged with `what`.
template <typename F>
asio::awaitable<std::expected<queue::CallValue<F>, queue::Unanswered>> on_pool(const UploadContext& context, F f,
                                                                               std::string what) {
    auto& pool = async::BlockingPool::given_or_shared(context.pool);
    auto call = queue::call_on_pool(pool, std::move(f), {kTarget, std::move(what)});
    co_return co_await std::move(call);
}

// A text of blanks counts as missing. The lambda takes unsigned char because std::isspace is
// undefined for negative char values.
bool has_text(const std::optional<std::string>& value) {
    return value && std::any_of(value->begin(), value->end(), [](unsigned char ch) { return !std::isspace(ch); });
}

// A stored upload_error stops further uploads until it is cleared. A result without uploaded_at is
// due; one already uploaded is due again only while its skipped files include a retryable one.
bool is_due(const queue::ResultRow& row) {
    if (row.upload_error && !row.upload_error->empty()) return false;
    if (!row.uploaded_at) return true;
    return queue::has_retryable_skipped_file(row.skipped_files_json);
}

// An answer without a customer is a definite "nobody", so it becomes Unmatched and not a failed
// lookup.
LookupOutcome found(std::optional<records::CustomerLookupResponse> answer) {
    if (answer && answer->customer) return {LookupOutcome::Matched, std::move(answer->customer)};
    return {LookupOutcome::Unmatched, std::nullopt};
}

}  // namespace

// Keeps two negative outcomes apart. Unmatched means there is no customer to be had, and the
// caller reopens the result for the staff. A default LookupOutcome{} means that no usable answer
// came (no token, a revoked device, the cloud not reachable), and the result stays pending.
asio::awaitable<LookupOutcome> lookup_result_customer(std::optional<std::string> customer_number,
                                                      std::optional<std::string> social_number,
                                                      const UploadContext& context) {
    // Without either number there is nothing to search for, so this is Unmatched at once, with no
    // token and no request.
    if (!customer_number && !social_number) co_return LookupOutcome{LookupOutcome::Unmatched, std::nullopt};
    auto token = co_await cloud::refresh_if_skewed(*context.client);
    if (!token) {
        VELMOR_LOG_WARN(kTarget, "Kunden-Lookup übersprungen: kein gültiges Access-Token");
        co_return LookupOutcome{};
    }
    auto answer =
        co_await cloud::customer_lookup(customer_number, social_number, context.base_url, *context.http_client, *token);
    if (answer) co_return found(std::move(*answer));
    switch (answer.error().kind()) {
        // The token was refused although it looked valid, so it is refreshed and the lookup
        // repeated once. A second failure of whatever kind gives up, which bounds the work to two
        // requests.
        case cloud::RefreshError::Unauthorized: {
            auto fresh = co_await cloud::refresh_after_401(*context.client);
            if (!fresh) {
                VELMOR_LOG_WARN(kTarget, "Kunden-Lookup: Token-Refresh fehlgeschlagen");
                co_return LookupOutcome{};
            }
            auto again = co_await cloud::customer_lookup(customer_number, social_number, context.base_url,
                                                         *context.http_client, *fresh);
            if (again) co_return found(std::move(*again));
            VELMOR_LOG_WARN(kTarget,
                            fmt::format("Kunden-Lookup nach Refresh fehlgeschlagen: {}", again.error().debug_string()));
            co_return LookupOutcome{};
        }
        case cloud::RefreshError::Revoked:
            VELMOR_LOG_WARN(kTarget, "Kunden-Lookup: Gerät ist widerrufen");
            co_return LookupOutcome{};
        case cloud::RefreshError::Transient: break;
    }
    VELMOR_LOG_WARN(kTarget, fmt::format("Kunden-Lookup nicht erreichbar: {}", answer.error().text()));
    co_return LookupOutcome{};
}

// Records the refusals in the queue first, then reports each file, then deletes from disk. It does
// blocking database and file work, so book_upload calls it on the pool.
void handle_rejected_attachments(std::string_view tenant_id, queue::Queue& queue, event_log::EventLog& events,
                                 const util::Uuid& result_id, const std::vector<SkippedFile>& skipped) {
    const std::string id = result_id.to_string();
    std::vector<std::filesystem::path> removed;
    // Only the paths the queue hands back are deleted below. If the refusals cannot be recorded,
    // removed stays empty and no file is lost, while the warnings and events still go out.
    if (auto taken = queue.apply_rejected_attachments(result_id, skipped)) {
        removed = std::move(*taken);
    } else {
        VELMOR_LOG_WARN(kTarget, fmt::format("Upload-Worker: abgelehnte Anhänge von {} nicht vermerkt: {}", id,
                                             taken.error().display()));
    }
    for (const auto& file : skipped) {
        VELMOR_LOG_WARN(kTarget, "Anhang von der Cloud nicht übernommen", {"result_uuid", id}, {"datei", file.file},
                        {"grund", file.reason});
        events.push_for_tenant(tenant_id, EventLevel::Warn, "result_file_rejected",
                               fmt::format("Anhang nicht übernommen: {} ({})", file.file, file.reason));
    }
    for (const auto& path : removed) {
        std::error_code ec;
        // With an error_code, a file that is already gone is not an error, so only real failures
        // to delete are logged.
        std::filesystem::remove(path, ec);
        if (ec) {
            VELMOR_LOG_WARN(kTarget, fmt::format("Abgelehnter Anhang nicht löschbar: {}", ec.message()),
                            {"result_uuid", id});
        }
    }
}

namespace {

// One result's way to the cloud: loaded and found due, its customer looked up where that is still
// open, uploaded, and then the upload booked or its failure settled.
class UploadRun {
public:
    // Stores references to most arguments, so these must outlive the run; upload_worker keeps them
    // in its coroutine frame.
    UploadRun(const util::Uuid& result_id, const std::string& account_id, const std::shared_ptr<queue::Queue>& queue,
              const UploadContext& context, async::WakeSignal& status_wake,
              const std::shared_ptr<event_log::EventLog>& events)
        : result_id_(result_id),
          id_(result_id.to_string()),
          account_id_(account_id),
          queue_(queue),
          ctx_(context),
          status_wake_(status_wake),
          events_(events) {}

    asio::awaitable<void> run();

private:
    asio::awaitable<std::optional<queue::ResultRow>> load_due();
    asio::awaitable<std::optional<queue::ResultRow>> assign_customer(const queue::ResultRow& row);
    asio::awaitable<void> book_upload(const queue::ResultRow& row, std::vector<SkippedFile> skipped);
    asio::awaitable<void> settle_failure(const queue::ResultRow& row, const ProxyError& error);
    // Puts the result back to "open" for the staff to assign, with the activity given.
    asio::awaitable<void> reopen(EventLevel level, std::string_view kind, std::string_view message);

    // Work for the pool never uses these references directly: each lambda copies the id and the
    // shared pointers it needs, so it does not depend on this object still being there.
    const util::Uuid& result_id_;
    const std::string id_;
    const std::string& account_id_;
    const std::shared_ptr<queue::Queue>& queue_;
    const UploadContext& ctx_;
    async::WakeSignal& status_wake_;
    const std::shared_ptr<event_log::EventLog>& events_;
};

asio::awaitable<void> UploadRun::run() {
    auto due = co_await load_due();
    if (!due) co_return;
    queue::ResultRow row = std::move(*due);

    // An open result waits for the staff to pick a customer and must not be sent on its own.
    if (row.match_state == queue::MatchState::Open) co_return;
    if (row.match_state == queue::MatchState::Pending) {
        auto assigned = co_await assign_customer(row);
        if (!assigned) co_return;
        // The reloaded row replaces the old one because the meta takes customer_ref from it; the
        // row loaded before the assignment does not have the new customer.
        row = std::move(*assigned);
    }

    auto uploaded = co_await upload_result(ctx_, row);
    if (uploaded) {
        auto booking = book_upload(row, std::move(*uploaded));
        co_await std::move(booking);
    } else {
        co_await settle_failure(row, uploaded.error());
    }
}

// The result's row, when it is there and due for an upload.
asio::awaitable<std::optional<queue::ResultRow>> UploadRun::load_due() {
    auto load = [queue = queue_, result_id = result_id_] { return queue->get_result(result_id); };
    auto loading = on_pool(ctx_, load, fmt::format("Upload-Worker: get_result für {} fehlgeschlagen", id_));
    auto loaded = co_await std::move(loading);
    // on_pool has logged a refusal already, so nothing more is said here.
    if (!loaded) co_return std::nullopt;
    if (!*loaded) {
        VELMOR_LOG_WARN(kTarget, fmt::format("Upload-Worker: Ergebnis {} nicht in DB", id_));
        co_return std::nullopt;
    }
    queue::ResultRow row = std::move(**loaded);
    VELMOR_LOG_DEBUG(kTarget, "Upload-Worker: Ergebnis geladen", {"result_uuid", log::plain(id_)});
    // Checked on the row just read and not on what was known when the worker was started, so a
    // result settled in between is not sent again.
    if (!is_due(row)) co_return std::nullopt;
    // Taken by the cloud already; its booking waits for the database.
    if (!row.uploaded_at && ctx_.booking.is_kept && ctx_.booking.is_kept(result_id_)) co_return std::nullopt;
    co_return row;
}

// Looks up the customer of a result whose match is pending and assigns it. The row as assigned, or
// nothing when the result is not uploaded now: no lookup possible, no one customer found, or the
// row changed meanwhile.
asio::awaitable<std::optional<queue::ResultRow>> UploadRun::assign_customer(const queue::ResultRow& row) {
    // Blank numbers are turned into nullopt. If both are blank, the lookup answers Unmatched
    // without asking the cloud, and the result is reopened.
    std::optional<std::string> number = has_text(row.patient_ref) ? row.patient_ref : std::nullopt;
    std::optional<std::string> svnr = has_text(row.patient_svnr) ? row.patient_svnr : std::nullopt;
    auto lookup = co_await lookup_result_customer(std::move(number), std::move(svnr), ctx_);
    if (lookup.kind == LookupOutcome::NotPossible) {
        VELMOR_LOG_WARN(kTarget, "Kunden-Lookup nicht möglich, Ergebnis bleibt ausstehend", {"tenant_id", account_id_});
        co_return std::nullopt;
    }
    // Only this outcome hands the result to the staff. A lookup that was not possible keeps it
    // pending, so that a later run can ask again.
    if (lookup.kind == LookupOutcome::Unmatched) {
        co_await reopen(EventLevel::Info, "result_open_unmatched",
                        "Ergebnis konnte keinem Kunden eindeutig zugeordnet werden und wartet auf Zuweisung");
        co_return std::nullopt;
    }
    const records::CustomerRecord& customer = *lookup.customer;
    // The customer's data is copied into the lambda, which runs on another thread. The string_view
    // for the label is made inside it and points into that copy.
    auto assign = [queue = queue_, result_id = result_id_, ref = customer.id,
                   label = records::customer_label_of(customer), url = customer.record_url] {
        return queue->assign_customer(result_id, ref, label ? std::optional<std::string_view>(*label) : std::nullopt,
                                      url);
    };
    auto assigning = on_pool(ctx_, assign, fmt::format("Upload-Worker: Zuordnung von {} fehlgeschlagen", id_));
    // Only a call without an answer stops here. Whether the assignment took effect is read from
    // the row loaded next.
    if (!co_await std::move(assigning)) co_return std::nullopt;
    auto reload = [queue = queue_, result_id = result_id_] { return queue->get_result(result_id); };
    auto reloading = on_pool(ctx_, reload, fmt::format("Upload-Worker: get_result für {} fehlgeschlagen", id_));
    auto fresh = co_await std::move(reloading);
    if (!fresh) co_return std::nullopt;
    // Gone, or changed meanwhile (an assignment found nothing to change): leave it to its new owner.
    if (!*fresh || (*fresh)->match_state != queue::MatchState::Assigned) co_return std::nullopt;
    VELMOR_LOG_DEBUG(kTarget, "Upload-Worker: Kunde zugeordnet", {"result_uuid", log::plain(id_)});
    co_return std::move(**fresh);
}

// Books an upload the cloud took: the attachments it refused, the result's mark, and its job's
// status with the report.
asio::awaitable<void> UploadRun::book_upload(const queue::ResultRow& row, std::vector<SkippedFile> skipped) {
    // Read once, so the result's mark and the job's status carry the same time.
    const std::int64_t now = ctx_.clock->unix_seconds();
    // The cloud's latest answer replaces the stored note on skipped files: new refusals are
    // recorded, and an old note is cleared when nothing was skipped this time. A stale note could
    // otherwise keep is_due true and send the result again.
    if (!skipped.empty()) {
        auto book = [queue = queue_, events = events_, account_id = account_id_, result_id = result_id_,
                     skipped = std::move(skipped)] {
            handle_rejected_attachments(account_id, *queue, *events, result_id, skipped);
            // The value itself means nothing; blocking wraps the result in std::optional, which
            // cannot hold void.
            return true;
        };
        // No value means the task is being aborted, so the run ends before the upload is marked.
        if (!co_await blocking(ctx_, book)) co_return;
    } else if (row.skipped_files_json) {
        auto clear = [queue = queue_, result_id = result_id_] { return queue->clear_skipped_files(result_id); };
        auto clearing = on_pool(ctx_, clear, fmt::format("Upload-Worker: Vermerk von {} nicht gelöscht", id_));
        // An aborted call ends the run, but any other refusal goes on to the booking below.
        auto cleared = co_await std::move(clearing);
        // Refused: the mark stays, the upload is booked all the same.
        if (!cleared && cleared.error() == queue::Unanswered::Aborted) co_return;
    }
    // False on a repeat for attachments: the result and its job were booked by the first upload
    // and keep that time.
    if (!row.uploaded_at) {
        // The mark, the job's status and its report are one fact, stored in one transaction: a
        // kill between them would leave the result uploaded and its job waiting for good.
        queue::StatusBooking step;
        step.uploaded_result = result_id_;
        step.uploaded_at = now;
        if (row.job_uuid) {
            step.changes.push_back(
                queue::StatusChange{*row.job_uuid, records::JobStatus::Uploaded, std::nullopt, now, account_id_, true});
        }
        // The lambda is mutable so that step can be moved out when it runs, which also means it
        // may run only once.
        auto book_upload = [queue = queue_, booking = ctx_.booking, step = std::move(step)]() mutable {
            // A booking function supplied by the context takes precedence; without one, the queue
            // stores the step directly.
            if (booking.book) return booking.book(std::move(step));
            return queue->book_status(step);
        };
        auto booking = on_pool(ctx_, book_upload, "Upload-Worker mark_result_uploaded fehlgeschlagen");
        auto booked = co_await std::move(booking);
        if (!booked) co_return;
        // A job that no longer exists is only logged. The booking itself has succeeded, so the
        // result stays marked as uploaded.
        for (const auto& missing : booked->missing_jobs) {
            VELMOR_LOG_WARN(kTarget, fmt::format("Upload-Worker set_job_status Uploaded fehlgeschlagen: {}",
                                                 queue::QueueError::job_not_found(missing).display()));
        }
        // Comes after the booking, so whoever is woken finds the new status already stored. A
        // result without a job has no status to report.
        if (row.job_uuid) status_wake_.notify();
    }
    VELMOR_LOG_DEBUG(kTarget, fmt::format("Upload-Worker: Ergebnis {} hochgeladen", id_));
}

// What a failed upload leaves: a warning for a retry of attachments, the result open again when
// its customer is gone, the cloud's refusal stored, or nothing for a later try.
asio::awaitable<void> UploadRun::settle_failure(const queue::ResultRow& row, const ProxyError& error) {
    // Must come before the checks on the status: the result itself is already in the cloud, so a
    // 404 or a refusal of this repeat must neither reopen it nor store an upload error. The note
    // on skipped files stays as it is, so the result remains due.
    if (row.uploaded_at) {
        VELMOR_LOG_WARN(kTarget, fmt::format("Upload-Worker: Neuversuch der Anhänge für {} fehlgeschlagen: {}", id_,
                                             error.display()));
        events_->push_for_tenant(account_id_, EventLevel::Warn, "result_attachments_retry_failed",
                                 "Nicht übernommene Anhänge konnten erneut nicht zugestellt werden");
        co_return;
    }
    // 404 is read as a missing customer, not as a refusal of the result, and is_rejection leaves
    // it out for that reason.
    if (error == ProxyError::Server && error.status() == 404) {
        co_await reopen(EventLevel::Warn, "result_customer_gone",
                        "Zugeordneter Kunde in der Cloud nicht gefunden, Ergebnis wartet auf eine neue Zuweisung");
        co_return;
    }
    // Sending the same data again would be refused again. The stored reason makes is_due false, so
    // a 422 is not repeated by later runs.
    if (is_rejection(error)) {
        const std::string reason = rejection_reason(error.status(), error.body());
        auto store = [queue = queue_, result_id = result_id_, reason] {
            return queue->set_upload_error(result_id, reason);
        };
        auto storing = on_pool(ctx_, store, fmt::format("Upload-Worker: Ablehnungsgrund für {} fehlgeschlagen", id_));
        // The activity is reported only once the reason is stored. If storing fails, the result is
        // still due, and the next run meets the refusal again.
        if (co_await std::move(storing)) {
            events_->push_for_tenant(account_id_, EventLevel::Warn, "result_upload_rejected", rejected_message(reason));
        }
        co_return;
    }
    // Left are failures that may pass: no connection, no valid token, 408, 429 or used-up retries.
    // The row is not touched, so it is still due.
    VELMOR_LOG_WARN(kTarget, fmt::format("Upload-Worker: Upload fehlgeschlagen für {}: {}", id_, error.display()));
}

// The activity is pushed only after the reset was answered, so the staff are not told of an open
// result that is still pending or assigned in the database.
asio::awaitable<void> UploadRun::reopen(EventLevel level, std::string_view kind, std::string_view message) {
    auto reset = [queue = queue_, result_id = result_id_] {
        return queue->reset_match(result_id, queue::MatchState::Open);
    };
    auto resetting = on_pool(ctx_, reset, fmt::format("Upload-Worker: Status von {} fehlgeschlagen", id_));
    if (co_await std::move(resetting)) events_->push_for_tenant(account_id_, level, kind, message);
}

}  // namespace

// The arguments are taken by value because the worker runs on its own: the coroutine frame owns
// them, and UploadRun, a local of the same frame, can refer to them until run has finished.
asio::awaitable<void> upload_worker(util::Uuid result_id, std::string account_id, std::shared_ptr<queue::Queue> queue,
                                    std::shared_ptr<const UploadContext> context, async::WakeSignal status_wake,
                                    std::shared_ptr<event_log::EventLog> events) {
    UploadRun upload(result_id, account_id, queue, *context, status_wake, events);
    co_await upload.run();
}

}  // namespace proxy_core::upload
