// One diagnostics export: gather every entry (each failure a warning), then write the archive.
#include "proxy_core/bundle/writer.hpp"
#include "proxy_core/util/system_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "proxy_core/bundle/log_files.hpp"
#include "proxy_core/bundle/readme.hpp"
#include "proxy_core/bundle/sections.hpp"
#include "proxy_core/log/log.hpp"

namespace proxy_core::bundle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "proxy_core::bundle";

// Adds the log files to the entries. An unreadable directory costs only the logs: the function
// returns after one warning and the other sections are still built.
void append_log_entries(const DebugBundleInput& input, std::vector<BundleEntry>& entries, Warnings& warnings) {
    const std::string logs_dir = display_path(input.logs_dir);
    auto rows = collect_log_files(input.logs_dir, input.queue_path);
    if (!rows) {
        warnings.push_back(
            fmt::format("Protokollverzeichnis nicht lesbar ({}): {}", logs_dir, util::system_text(rows.error())));
        return;
    }
    // The rows arrive newest first, and the budget is spent in that order. With a budget of 100
    // bytes and files of 60, 70 and 20, the first is taken whole, the second gives at most its
    // last 40 bytes and is listed in tail, and the third lands in left_out although it is small.
    LogReadOutcome read = read_log_files(*rows);
    warnings.insert(warnings.end(), read.warnings.begin(), read.warnings.end());
    if (!read.tail.empty() || !read.left_out.empty()) {
        std::string note = fmt::format(
            "Protokolldateien im Archiv auf zusammen {} MB gekürzt, damit das Bundle per E-Mail versendbar bleibt. "
            "Vollständig liegen sie unverändert im Logverzeichnis {}.",
            kLogBudgetMegabytes, logs_dir);
        if (!read.tail.empty()) note += fmt::format(" Nur das Ende enthalten: {}.", fmt::join(read.tail, ", "));
        if (!read.left_out.empty()) {
            note += fmt::format(" Wegen des Budgets nicht enthalten: {}.", fmt::join(read.left_out, ", "));
        }
        warnings.push_back(std::move(note));
    }
    if (read.taken.empty()) warnings.push_back(fmt::format("Keine Protokolldateien in {} gefunden.", logs_dir));
    // Sorting by name has to wait until the files are read, since the budget depends on the
    // newest-first order.
    std::stable_sort(read.taken.begin(), read.taken.end(),
                     [](const LogFileData& a, const LogFileData& b) { return a.name < b.name; });
    for (auto& file : read.taken) entries.push_back(BundleEntry{"logs/" + file.name, std::move(file.data)});
}

}  // namespace

// All builders append to the same warnings, so the order of the calls here is also the order of
// the hints in the README, with those about logs first.
std::vector<BundleEntry> assemble_entries(const DebugBundleInput& input, Warnings& warnings) {
    std::vector<BundleEntry> entries;
    append_log_entries(input, entries, warnings);
    entries.push_back({"events.json", events_json(input, warnings)});
    entries.push_back({"system.json", to_pretty_json(system_info(input), kSystemLabel, warnings)});
    // The inner call finishes before the outer one starts, so warnings about devices precede one
    // about serialising them.
    entries.push_back({"devices.json", to_pretty_json(device_snapshot(input, warnings), kDevicesLabel, warnings)});
    entries.push_back(
        {"queue.json", to_pretty_json(queue_counters_json(input.queue_path, warnings), kQueueLabel, warnings)});
    entries.push_back({"spool.json", spool_json(input.spool_dir, warnings)});
    // Built last, so that it lists every warning; placed first, so that it is what opens first.
    entries.insert(entries.begin(), BundleEntry{"README.txt", bundle_readme(input, warnings)});
    return entries;
}

// Fails only when the archive cannot be written or its size cannot be read; whatever could not be
// gathered is reported through the warnings of a successful result.
std::expected<DebugBundleResult, BundleError> write_debug_bundle(const DebugBundleInput& input, const fs::path& dest) {
    Warnings warnings;
    const std::vector<BundleEntry> entries = assemble_entries(input, warnings);
    if (auto written = write_archive(entries, dest); !written) return std::unexpected(std::move(written.error()));

    const std::string path = display_path(dest);
    std::error_code ec;
    // Read from the disk, so it must follow write_archive; it is the size of the finished archive,
    // not the sum of the entries.
    const std::uintmax_t bytes = fs::file_size(dest, ec);
    if (ec) return std::unexpected(BundleError::io(path, ec));

    // Logged after the archive is complete, so these lines are not part of the bundle they
    // describe.
    VELMOR_LOG_INFO(kTarget, "Diagnose-Bundle geschrieben", {"bytes", static_cast<std::uint64_t>(bytes)},
                    {"warnings", warnings.size()});
    for (const auto& w : warnings) VELMOR_LOG_DEBUG(kTarget, "Hinweis im Diagnose-Bundle", {"warning", w});
    // The warnings are moved out last, because both log steps above still read them.
    return DebugBundleResult{path, static_cast<std::uint64_t>(bytes), std::move(warnings)};
}

}  // namespace proxy_core::bundle
