// The jobs view: recent jobs, the device file of a job, the archive folder, clearing finished jobs.
#include "not_yet.hpp"

namespace velmor_daveziz_lib::commands {

void add_job_commands(std::vector<Command>& table) {
    table.push_back(not_yet_sync("open_archive_folder", {}));
    table.push_back(not_yet_sync("reveal_job_file", {{"jobId", ArgType::Text}}));
    table.push_back(not_yet_sync("recent_jobs", {{"limit", ArgType::U32}}));
    table.push_back(not_yet_sync("clear_finished_jobs", {{"tenantId", ArgType::OptText}}));
}

}  // namespace velmor_daveziz_lib::commands
