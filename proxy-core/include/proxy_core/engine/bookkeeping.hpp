// The engine's bookkeeping: job status changes stored and reported to the cloud, what the cloud says
// about an account kept in its record, rejected attachments recorded, and small text helpers.
//
// Contract:
// - Nothing here returns an error: every storage failure is logged as a warning (target
//   "proxy_core::engine") and the operation carries on with its remaining steps.
// - A status change and its report are one fact, stored in one transaction with the other changes
//   of its step; every change of the process goes through `book`, in the order it was made. A step
//   the database refuses for a while is kept in memory and written again before any later step and
//   at every `rebook`, so the cloud never sees a job's status go backwards; `kept_status` tells
//   decisions about such a job. The kept steps belong to the process (`kept_statuses_for`), at most
//   `kKeptStatusLimit` of them (the bookkeeping's source says what a step dropped at the bound costs).
// - The dispatch times map a job id to the instant of its latest open status.
// - A queued status report wakes the account's cloud link; cloud information and last-contact
//   times change the in-memory account list and the configuration file (read afresh under its lock).
// - Blocking work runs on the blocking pool; the coroutines resume on their caller's executor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/engine/accounts.hpp"
#include "proxy_core/engine/link_control.hpp"
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/records/cloud.hpp"
#include "proxy_core/records/customer.hpp"
#include "proxy_core/records/job_status.hpp"
#include "proxy_core/records/result.hpp"
#include "proxy_core/util/clock.hpp"

namespace proxy_core::engine {

inline constexpr std::string_view kLogTarget = "proxy_core::engine";

class DispatchTimes {
public:
    using Instant = util::Clock::Instant;
    void opened(const util::Uuid& job, Instant at);
    void closed(const util::Uuid& job);
    std::optional<Instant> get(const util::Uuid& job) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<util::Uuid, Instant> at_;
};

bool is_open_status(records::JobStatus status);

// The steps the database refused, oldest first, and the lock under which every status change is
// written, so that a later change never overtakes a kept one.
inline constexpr std::size_t kKeptStatusLimit = 10'000;
struct UnbookedStatuses {
    std::mutex mutex;
    std::vector<queue::StatusBooking> entries;
    std::size_t limit = kKeptStatusLimit;
};

// The kept steps of every engine on this queue file, for as long as the process runs.
std::shared_ptr<UnbookedStatuses> kept_statuses_for(const std::filesystem::path& queue_path);

// What the status operations need of the engine.
struct JobBook {
    std::shared_ptr<queue::Queue> queue;
    std::shared_ptr<DispatchTimes> dispatch = std::make_shared<DispatchTimes>();
    const util::Clock* clock = &util::system_clock();
    async::BlockingPool* pool = &async::BlockingPool::shared();
    std::shared_ptr<UnbookedStatuses> unbooked = std::make_shared<UnbookedStatuses>();
};

enum class Booked { Stored, Kept, Refused };
struct BookAnswer {
    Booked booked = Booked::Stored;
    std::optional<queue::QueueError> error;  // Refused: why; Kept: the refusal
    std::vector<util::Uuid> missing_jobs;  // Stored: changes whose job was not found
};

// Stores one step (see the contract), keeping it when the database refuses it for a while. Keeps the
// dispatch times of its status changes. Blocking; logs nothing.
BookAnswer book(const JobBook& book, queue::StatusBooking step);

// Stores a step that carries a new result (queue::StatusBooking::stored_result) with its job's
// status, or nothing: such a step is never kept, since the device's file of the result goes once it
// is stored. Refused while older kept steps still wait (it would overtake them). Blocking; logs
// nothing.
std::expected<queue::BookingReport, queue::QueueError> book_result(const JobBook& book, queue::StatusBooking step);

// Writes the kept steps again, oldest first, up to the first the database still refuses. Blocking.
void rebook(const JobBook& book);

// The latest status a kept step gives the job; none when no kept step changes its status.
std::optional<records::JobStatus> kept_status(const JobBook& book, const util::Uuid& job_id);
// Whether a kept step marks this result uploaded.
bool upload_kept(const JobBook& book, const util::Uuid& result_id);

asio::awaitable<void> set_job_status(const JobBook& book, const LinkControls& links, std::string tenant_id,
                                     util::Uuid job_id, records::JobStatus status,
                                     std::optional<std::string> error = std::nullopt);
// Several changes of one job as one step, in their order.
asio::awaitable<void> set_job_statuses(const JobBook& book, const LinkControls& links, std::string tenant_id,
                                       util::Uuid job_id, std::vector<records::JobStatus> statuses);
asio::awaitable<void> queue_status_message(const JobBook& book, const LinkControls& links, std::string tenant_id,
                                           util::Uuid job_id, records::JobStatus status);
// A step as it is, with its warnings when it is refused, and the status wake of its account.
asio::awaitable<void> book_step(const JobBook& book, const LinkControls& links, std::string tenant_id,
                                queue::StatusBooking step);

// The same as plain blocking calls, for code already on the blocking pool.
void store_job_status(const JobBook& book, std::string_view tenant_id, const util::Uuid& job_id,
                      records::JobStatus status, const std::optional<std::string>& error);
void store_status_message(const JobBook& book, std::int64_t now, std::string_view tenant_id, const util::Uuid& job_id,
                          records::JobStatus status);
// How the step went: stored, kept for later, or refused.
Booked store_step(const JobBook& book, queue::StatusBooking step);
// Fires the account's status wake, so that its link delivers a queued report without waiting for
// its next poll; an account without a running link is not woken.
void wake_status(const LinkControls& links, std::string_view tenant_id);

// Applies what the cloud said to the first record of `tenants` with this id and to the
// configuration file. Blocking (the configuration file).
void persist_cloud_info(const config_store::ConfigStore& store, std::vector<records::TenantRecord>& tenants,
                        std::string_view tenant_id, const records::BindingIdentity& identity, std::int64_t now);
void persist_last_seen(const config_store::ConfigStore& store, std::vector<records::TenantRecord>& tenants,
                       std::string_view tenant_id, std::optional<std::int64_t> last_seen_at);

// Rebuilds the account's hello payload from its company uuid, keeping its poll interval (or
// `default_poll` when it has none).
void refresh_hello_payload(cloud::HelloPayloads& payloads, const std::vector<records::TenantRecord>& tenants,
                           const std::vector<EngineDevice>& devices, std::string_view app_version,
                           std::uint64_t default_poll, const std::string& tenant_id);

// Records the attachments the cloud did not take in a successful upload: stores the list, takes the
// non-retryable ones out of the result and deletes their spool copies. Blocking.
void handle_rejected_attachments(std::string_view tenant_id, queue::Queue& queue, event_log::EventLog& events,
                                 const util::Uuid& result_id, const std::vector<records::SkippedFile>& skipped);

// The `error` member of a JSON object body when it is a string, else "HTTP {status}".
std::string error_text_of_body(std::uint16_t status, std::string_view body);
// None for an absent or all-white-space text (Unicode white space); otherwise the whole text.
std::optional<std::string> owned_text(const std::optional<std::string_view>& text);

}  // namespace proxy_core::engine
