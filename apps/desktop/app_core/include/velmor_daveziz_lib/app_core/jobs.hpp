// The jobs view: the newest jobs as rows, the device file of a job re-created for viewing, the
// archive folder, and deleting the finished jobs.
//
// Contract:
// - Listing and the device file read the queue through its read-only readers (a missing database is
//   an empty list or "Auftrag nicht gefunden"); clearing opens the queue read-write. Nothing here
//   touches the engine slot or config.bin.
// - Texts are the complete answers of the commands; a queue failure is its display text, logged at
//   level error with a prefix naming the operation. No patient data is logged.
// - The device file goes into a private directory (see fsutil/private_dir.hpp): `job_files_dir`
//   chooses it as $XDG_RUNTIME_DIR/velmor-daveziz when that variable holds an absolute path, else
//   velmor-daveziz in the data directory, never the shared temporary directory. Inside it, a folder
//   named by the job's UUID holds the file under its own name ("EXPORT.GDT" when it has none),
//   with exactly the bytes the cloud sent; a second call replaces it.
// - Clearing archives each finished job's device file before it deletes the job (the queue's own
//   order), records `jobs_cleared` whenever the queue operation ran, and answers the first
//   archiving failure's text when there was one, else the number deleted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "proxy_core/queue/error.hpp"
#include "proxy_core/queue/rows.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::app_core {

std::expected<std::vector<views::JobSummary>, std::string> recent_jobs(const state::AppCore& core, std::uint32_t limit);
views::JobSummary job_row(proxy_core::queue::JobRow row);

// Where the device files of jobs are written, from $XDG_RUNTIME_DIR (none when unset).
std::filesystem::path job_files_dir(const std::optional<std::string>& runtime_dir,
                                    const std::filesystem::path& data_dir);
// The path of the file written beneath `base_dir`.
std::expected<std::filesystem::path, std::string> reveal_job_file(const state::AppCore& core, const std::string& job_id,
                                                                  const std::filesystem::path& base_dir);

std::expected<std::filesystem::path, std::string> archive_folder(const state::AppCore& core);

std::expected<std::uint64_t, std::string> clear_finished_jobs(const state::AppCore& core,
                                                              const std::optional<std::string>& tenant_id);

// Logs "Verwerfen fehlgeschlagen: {}" and answers the error's own display text.
std::string queue_error_text(const proxy_core::queue::QueueError& error);

}  // namespace velmor_daveziz_lib::app_core
