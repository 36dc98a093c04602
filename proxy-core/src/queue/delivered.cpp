/*
 * Keeps sent reports from going out twice when their queue row could not be deleted. delivered
 * holds such an entry in memory, and to_send first retries those deletions, then leaves out the
 * entries of jobs still held. One mutex guards the list and is taken before the queue's own lock.
 */
#include "proxy_core/queue/delivered.hpp"

#include <algorithm>
#include <system_error>

#include "proxy_core/queue/per_file.hpp"

namespace proxy_core::queue {

std::string queue_file_key(const std::filesystem::path& queue_path) {
    std::error_code ec;
    std::filesystem::path key = std::filesystem::weakly_canonical(queue_path, ec);
    // A path that cannot be resolved still gets a key, from its text alone.
    if (ec) key = queue_path.lexically_normal();
    return key.string();
}

void DeliveredReports::delete_kept(Queue& queue) {
    std::size_t done = 0;
    while (done < kept_.size() && queue.delete_status_entry(kept_[done].id)) ++done;
    // The retry stops at the first failure, so only the leading deleted entries go and the order
    // stays.
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(done));
}

std::expected<std::vector<StatusQueueEntry>, QueueError> DeliveredReports::to_send(Queue& queue,
                                                                                   std::string_view tenant_id) {
    std::lock_guard lock(mutex_);
    if (!kept_.empty()) delete_kept(queue);
    auto entries = queue.pending_status_entries(tenant_id);
    if (!entries || kept_.empty()) return entries;
    // Matched by job, so a held job's later reports wait too.
    std::erase_if(*entries, [&](const StatusQueueEntry& entry) {
        return std::any_of(kept_.begin(), kept_.end(),
                           [&](const StatusQueueEntry& held) { return held.job_id == entry.job_id; });
    });
    return entries;
}

std::expected<void, QueueError> DeliveredReports::delivered(Queue& queue, const StatusQueueEntry& entry) {
    std::lock_guard lock(mutex_);
    auto removed = queue.delete_status_entry(entry.id);
    if (!removed) kept_.push_back(entry);
    return removed;
}

bool DeliveredReports::has_room() const {
    std::lock_guard lock(mutex_);
    return kept_.size() < limit_;
}

std::vector<StatusQueueEntry> DeliveredReports::kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

std::shared_ptr<DeliveredReports> delivered_reports_for(const std::filesystem::path& queue_path) {
    return per_queue_file<DeliveredReports>(queue_path);
}

}  // namespace proxy_core::queue
