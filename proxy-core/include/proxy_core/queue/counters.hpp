// Statistics of the whole queue database, as the diagnostics bundle writes them (`queue.json`) and
// the overview and the reset preview show them. Only ever written, never read back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace proxy_core::queue {

struct QueueCounters {
    // Jobs per stored status text, taken as stored (not parsed).
    std::map<std::string, std::uint64_t> jobs_by_status;
    // Jobs per account id; jobs without account count under "".
    std::map<std::string, std::uint64_t> jobs_by_binding;
    // Results whose upload time is NULL.
    std::uint64_t results_pending_upload = 0;
    // Rows of job_status_queue.
    std::uint64_t job_status_queue_pending = 0;
    // Smallest and largest job creation time; none without jobs.
    std::optional<std::int64_t> oldest_job_created_at;
    std::optional<std::int64_t> newest_job_created_at;

    friend bool operator==(const QueueCounters&, const QueueCounters&) = default;
};

// The generic JSON object: keys in ascending byte order (job_status_queue_pending, jobs_by_binding,
// jobs_by_status, newest_job_created_at, oldest_job_created_at, results_pending_upload); absent times
// are null, the key always present.
nlohmann::json to_json(const QueueCounters& counters);
// The same for nlohmann's conversions (`nlohmann::json j = counters;`).
void to_json(nlohmann::json& out, const QueueCounters& counters);

}  // namespace proxy_core::queue
