// Status reports the cloud has accepted but the queue file still holds, because the disk refused
// their deletion (a full disk, a read-only medium): kept in memory, so that no sweep of this
// process sends them again, and deleted again before each sweep lists the reports.
//
// Contract:
// - `to_send` first deletes the kept reports again, oldest first, until the disk refuses one; then
//   lists the account's queued reports as `Queue::pending_status_entries` does, leaving out every
//   report of a job that still has a kept one. A job's next report therefore leaves only once the
//   deletion of the one before it is on disk, and a restart finds still queued at most the last
//   report of a job the cloud accepted, never one with an accepted successor: the cloud may be
//   told a status twice in a row, never a status that goes back.
// - `delivered` deletes a report the cloud accepted. A deletion that fails, for whatever reason, is
//   kept (the cloud has the report; it must not go again) and answered with its error.
// - `has_room` is false once `limit` reports are kept: a link then sends no further report, since
//   one more refused deletion could only be dropped (and the report sent again) or kept beyond the
//   bound. A kept report is never dropped; links of several accounts on one file may each add one
//   past the bound.
// - Thread-safe: one lock over the list, held across the queue calls of one operation.
// - `delivered_reports_for` gives every user of the same queue file the same list for the life of
//   the process, so an engine started anew knows what the one before it delivered.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "proxy_core/queue/error.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/queue/rows.hpp"

namespace proxy_core::queue {

class DeliveredReports {
public:
    static constexpr std::size_t kLimit = 10'000;

    explicit DeliveredReports(std::size_t limit = kLimit) : limit_(limit) {}

    std::expected<std::vector<StatusQueueEntry>, QueueError> to_send(Queue& queue, std::string_view tenant_id);
    // Success when the report is deleted; else the refusal, and the report is kept.
    std::expected<void, QueueError> delivered(Queue& queue, const StatusQueueEntry& entry);
    bool has_room() const;
    // The kept reports, oldest first.
    std::vector<StatusQueueEntry> kept() const;

private:
    // With the lock held: deletes kept reports, oldest first, until one is refused.
    void delete_kept(Queue& queue);

    mutable std::mutex mutex_;
    std::vector<StatusQueueEntry> kept_;
    std::size_t limit_;
};

// One list per queue file (by its canonical path) for the life of the process.
std::shared_ptr<DeliveredReports> delivered_reports_for(const std::filesystem::path& queue_path);

}  // namespace proxy_core::queue
