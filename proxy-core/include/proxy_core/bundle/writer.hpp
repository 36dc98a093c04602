// The diagnostics bundle writer: one zip archive at a path the user picked, holding "README.txt",
// the newest log files under "logs/" within the budget, and the sections "events.json",
// "system.json", "devices.json", "queue.json" and "spool.json", in this order.
//
// Contract:
//   * Blocking: call it on a worker that may block, never on an event-loop thread. One call is one
//     export; it keeps no state and locks none of the files it reads. Two exports share nothing.
//   * Whatever cannot be gathered (log directory or a log file, configuration, queue database,
//     spool directory, a section's serialisation) becomes a warning listed in the README and in the
//     result; the export goes on.
//   * It fails only when the destination cannot be created (BundleError::Io, nothing left behind),
//     when the zip writer fails (BundleError::Zip, the partial file is removed) or when the written
//     file's size cannot be read (BundleError::Io, the file stays).
//   * Every entry is deflated at level 6, dated 1980-01-01 00:00:00 (no entry carries the time of
//     the export), a regular file of mode 0644, without ZIP64. An existing destination is replaced.
//   * No token, key, secret, job data, result contents or spool file contents enter the bundle.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "proxy_core/bundle/error.hpp"
#include "proxy_core/bundle/input.hpp"

namespace proxy_core::bundle {

// A written bundle: where it is, its size, and what could not be gathered into it.
struct DebugBundleResult {
    std::string path;
    std::uint64_t bytes = 0;
    std::vector<std::string> warnings;
    friend bool operator==(const DebugBundleResult&, const DebugBundleResult&) = default;
};

struct BundleEntry {
    std::string name;  // inside the archive
    std::string data;
};

// Assembles every entry in archive order, adding to `warnings` what could not be gathered.
std::vector<BundleEntry> assemble_entries(const DebugBundleInput& input, std::vector<std::string>& warnings);

// Writes `entries` as the zip archive at `dest` (created or truncated).
std::expected<void, BundleError> write_archive(const std::vector<BundleEntry>& entries,
                                               const std::filesystem::path& dest);

std::expected<DebugBundleResult, BundleError> write_debug_bundle(const DebugBundleInput& input,
                                                                 const std::filesystem::path& dest);

}  // namespace proxy_core::bundle
