// The engine's bookkeeping: job status changes stored and reported to the cloud, what the cloud says
// about an account kept in its record, rejected attachments recorded, and small text helpers.
//
// Contract:
// - Nothing here returns an error: every storage failure is logged as a warning (target
//   "proxy_core::engine") and the operation carries on with its remaining steps. A status change
//   whose database update failed still updates the dispatch times and still queues its report.
// - A status change or report the database refused (a full disk) is not given up: the change often
//   follows a step that cannot be taken back (a request written to the device), and without it the
//   job would wait in its old status, unreported, until the next start. Such changes are kept in
//   memory in their order and written again, in that order, before any later change and at every
//   `rebook` (each job of a poll's list and each time-out tick), until the database takes them. A
//   kept change whose job is gone meanwhile (its account removed) is dropped with its report.
// - Queue, configuration file and file-system work runs on the blocking pool; the coroutines resume
//   on their caller's executor. The queue handle is shared: its own lock serialises the statements
//   of every task, and its connection waits out a busy database (5 s) instead of failing at once, so
//   a database that another connection holds for a moment delays a status change, never drops it.
// - The dispatch times map a job id to the monotonic instant of its latest open status
//   (received, sent_to_device, awaiting_result); any other status removes the job. One mutex, held
//   for a single insert, removal or read.
// - A queued status report wakes the account's cloud link through its status wake (one stored
//   permit), so the report goes out without waiting for the next poll; an account without a running
//   link is not woken and its reports wait in the queue.
// - Cloud information and last-contact times change the in-memory account list at once and the
//   configuration file under its write lock (read afresh, so concurrent changes by commands are kept).
#pragma once

#include <cstdint>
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

// The status changes and reports the database refused, oldest first, and the lock under which every
// status change is written, so that a later change never overtakes a kept one.
struct UnbookedStatuses {
    struct Entry {
        std::string tenant_id;
        util::Uuid job_id;
        records::JobStatus status;
        std::optional<std::string> error;
        std::int64_t at;
        bool status_stored;  // only the report is still to be queued
    };
    std::mutex mutex;
    std::vector<Entry> entries;
};

// What the status operations need of the engine.
struct JobBook {
    std::shared_ptr<queue::Queue> queue;
    std::shared_ptr<DispatchTimes> dispatch = std::make_shared<DispatchTimes>();
    const util::Clock* clock = &util::system_clock();
    async::BlockingPool* pool = &async::BlockingPool::shared();
    std::shared_ptr<UnbookedStatuses> unbooked = std::make_shared<UnbookedStatuses>();
};

// Writes the kept status changes again, oldest first, up to the first the database still refuses.
// Blocking.
void rebook(const JobBook& book);

asio::awaitable<void> set_job_status(const JobBook& book, const LinkControls& links, std::string tenant_id,
                                     util::Uuid job_id, records::JobStatus status,
                                     std::optional<std::string> error = std::nullopt);
asio::awaitable<void> queue_status_message(const JobBook& book, const LinkControls& links, std::string tenant_id,
                                           util::Uuid job_id, records::JobStatus status);

// The same three as plain blocking calls, for code already on the blocking pool.
void store_job_status(const JobBook& book, std::string_view tenant_id, const util::Uuid& job_id,
                      records::JobStatus status, const std::optional<std::string>& error);
void store_status_message(const JobBook& book, std::int64_t now, std::string_view tenant_id,
                          const util::Uuid& job_id, records::JobStatus status);

// Applies what the cloud said to the first record of `tenants` with this id and to the
// configuration file. Blocking (the configuration file).
void persist_cloud_info(const config_store::ConfigStore& store, std::vector<records::TenantRecord>& tenants,
                        std::string_view tenant_id, const records::BindingIdentity& identity, std::int64_t now);
void persist_last_seen(const config_store::ConfigStore& store, std::vector<records::TenantRecord>& tenants,
                       std::string_view tenant_id, std::optional<std::int64_t> last_seen_at);

// Rebuilds the account's hello payload from its company uuid, keeping its poll interval (or
// `default_poll` when it has none).
void refresh_hello_payload(HelloPayloads& payloads, const std::vector<records::TenantRecord>& tenants,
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
