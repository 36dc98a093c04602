// The log files a diagnostics bundle carries: the newest files of the log directory, together at
// most LOG_BUDGET_BYTES.
//
// Contract:
//   * collect_log_files lists one level of the log directory, keeps regular files (no directories,
//     no links), never the queue database with its companions or config.bin, and orders the rows
//     newest first (rows with a time before rows without; equal times by name, descending; stable).
//     Only a directory that cannot be listed is an error.
//   * read_log_files reads the rows in that order within the budget: a file that fits is read
//     whole, to its end at the time of reading (growth included); the first that does not fit is
//     cut to its last `budget` bytes from its first whole line on, and then the budget is spent;
//     later files are left out. A file that cannot be opened or read costs no budget and gives its
//     own warning. The log files are never locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace proxy_core::bundle {

// The most log bytes one bundle takes: 10 MB in the texts that name it.
inline constexpr std::uint64_t LOG_BUDGET_BYTES = 10ull * 1024 * 1024;
inline constexpr std::uint64_t kLogBudgetMegabytes = LOG_BUDGET_BYTES / (1024 * 1024);

struct LogFileRow {
    std::string name;  // UTF-8, what is not replaced by U+FFFD
    std::filesystem::path path;
    std::optional<std::chrono::system_clock::time_point> modified;
};

std::expected<std::vector<LogFileRow>, std::error_code> collect_log_files(const std::filesystem::path& logs_dir,
                                                                          const std::filesystem::path& queue_path);

// The rows' order: newest first, then by name descending. Exposed for the table of its cases.
void sort_newest_first(std::vector<LogFileRow>& rows);

struct LogFileData {
    std::string name;
    std::string data;
};

struct LogReadOutcome {
    std::vector<LogFileData> taken;       // in reading order
    std::vector<std::string> tail;        // names of which only the end was taken
    std::vector<std::string> left_out;    // names left out for the budget
    std::vector<std::string> warnings;    // one per file that could not be read
};

LogReadOutcome read_log_files(const std::vector<LogFileRow>& rows, std::uint64_t budget = LOG_BUDGET_BYTES);

// The part of a tail that starts at a whole line: everything up to and including the first line
// feed is dropped; data without a line feed stays whole.
std::string_view from_first_whole_line(std::string_view tail);

}  // namespace proxy_core::bundle
