// Free file names in a folder, for files that must not replace anything: archived and failed
// result files, spool copies, archived request files.
//
// unique_path(dir, name) is dir/name when nothing exists there (no file, folder or link, dangling
// links included). Otherwise the name is split at its last dot into stem and extension (the
// extension keeps its dot; "befund" has no extension, ".hidden" has an empty stem) and the result is
// the first free dir/"{stem}_{ms}_{n}{ext}" for n = 0, 1, 2, ..., ms being the clock's milliseconds
// since 1970 read once per call. Bytes of the name that are not UTF-8 become U+FFFD in the
// variants. It never fails: when `dir` is missing or unreadable, the first candidate comes back and
// the caller's following create or move reports the error.
//
// The check reserves nothing. Callers create or move with "no replace" and call again on a clash
// (see move.hpp and exclusive_file.hpp), so a file that appears meanwhile is never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "proxy_core/fsutil/write_ops.hpp"
#include "proxy_core/util/clock.hpp"

namespace proxy_core::fsutil {

// The clock's wall time in milliseconds since 1970, 0 when it stands before that.
std::uint64_t unix_millis(const util::Clock& clock);

std::filesystem::path unique_path(const std::filesystem::path& dir, const std::filesystem::path& name,
                                  const util::Clock& clock);

// How the operations that put a file at a free name (move_to_free_name, copy_to_free_name,
// write_to_free_name) choose it.
struct FreeNameOptions {
    // Must outlive the operation; tests pass a ManualClock to fix the variants' milliseconds.
    const util::Clock* clock = &util::system_clock();
    // Test seam: called with each chosen name right before the operation claims it, so a test can
    // let another file appear there first.
    std::function<void(const std::filesystem::path& target)> before_claim;
    // Test seam: the system calls of the moves, so a test can let the file system refuse links,
    // the no-replace rename or a rename across file systems.
    WriteOps ops = system_write_ops();
};

}  // namespace proxy_core::fsutil
