// The archive of ready-made GDT files: before the queue deletes a finished job, the GDT file the job
// carried is kept under the application's archive directory, one folder per UTC date of the job's
// creation ("2024-03-09"), under the file's own name (its last component) or "EXPORT.GDT".
//
// archive_request_file(payload_json, archive_dir, created_at) answers
//   true   a copy was written;
//   false  nothing to archive: the payload does not read, is no gdt_file order (exam orders keep
//          no copy of their request), or its file fails decode_gdt_file (Base64, byte_size, name);
//   error  the text of the system error when the folder or the file could not be made. The queue
//          then keeps the job and reports "I/O-Fehler: {}" with this text.
// The copy is created exclusively at the name or, when that is taken, at the first free variant
// (fsutil::unique_path: "{stem}_{ms}_{n}{ext}"), so an archived file is never overwritten; it is
// flushed to disk, and a copy that could not be written completely is removed again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "proxy_core/fsutil/unique_path.hpp"

namespace proxy_core::connectors::gdt {

// The same type as queue::ArchiveOutcome, so the function serves as the queue's RequestArchiver.
using ArchiveOutcome = std::expected<bool, std::string>;

ArchiveOutcome archive_request_file(std::string_view payload_json, const std::filesystem::path& archive_dir,
                                    std::int64_t created_at);
// The same with the free-name choice as a seam (clock, a file appearing before the claim).
ArchiveOutcome archive_request_file_with(std::string_view payload_json, const std::filesystem::path& archive_dir,
                                         std::int64_t created_at, const fsutil::FreeNameOptions& options);

// "YYYY-MM-DD": the proleptic Gregorian UTC date of Unix seconds (rounded down to the day, so
// -1 is 1969-12-31), independent of the local time zone.
std::string archive_date_folder(std::int64_t unix_seconds);

}  // namespace proxy_core::connectors::gdt
