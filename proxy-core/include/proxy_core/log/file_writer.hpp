// The daily log files and the one thread that writes them.
//
// Files are named "velmor-connect.YYYY-MM-DD.log" by the UTC date on which they were opened and live
// in one directory (created with its parents). They are opened for appending, so a restart on the
// same day continues the day's file. Before a file is opened (at start and at each change of the
// UTC date) the directory is pruned: of the regular files whose name begins with "velmor-connect"
// and ends with "log", the oldest by creation time are deleted until one less than the limit
// remains, so that with the file about to be opened there are at most `max_files`. What cannot be
// listed or deleted gives a notice and is otherwise ignored.
//
// Lines go into a bounded queue in front of the writer thread. A full queue drops the newest line:
// push never waits for the disk. The writer takes what is queued in batches (a batch being written
// no longer counts against the queue), checks the date before each line and switches the file
// when the UTC day has changed. A line the disk has no room for is dropped whole: what of it was
// written is cut off again, so that no later line runs on from a piece of it. flush() waits, within
// a limit, until every line pushed before it is written; the destructor writes what is queued and
// ends the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "proxy_core/log/filter.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/util/clock.hpp"

namespace proxy_core::log {

inline constexpr std::string_view kFilePrefix = "velmor-connect";
inline constexpr std::string_view kFileSuffix = "log";
inline constexpr std::size_t kMaxFiles = 7;
inline constexpr std::size_t kQueueCapacity = 128'000;

class LogFileError {
public:
    enum Kind { DirectoryNotCreated, FileNotOpened };

    LogFileError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    // The operating system's error text.
    const std::string& detail() const { return detail_; }
    // "Logverzeichnis konnte nicht angelegt werden: {}", "Logdatei konnte nicht geöffnet werden: {}".
    std::string display() const;

    friend bool operator==(const LogFileError&, const LogFileError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

// "velmor-connect.2026-03-01.log" for any time on that UTC day.
std::string log_file_name(util::Clock::WallTime time);

// When a file was created: its birth time where the file system keeps one, else its modification
// time; none when neither can be read.
struct CreationTime {
    std::chrono::nanoseconds since_epoch;
    bool is_birth_time;
};
std::optional<CreationTime> creation_time(const std::filesystem::path& file);

// Prunes `dir` as described above, for a limit of `max_files`.
void prune_log_files(const std::filesystem::path& dir, std::size_t max_files = kMaxFiles,
                     const Notice& notice = notice_to_stderr);

struct FileWriterOptions {
    std::size_t capacity = kQueueCapacity;
    std::size_t max_files = kMaxFiles;
    Notice notice = notice_to_stderr;
    // Called on the writer thread before it writes a batch (tests hold the writer with it).
    std::function<void()> before_batch;
};

class FileWriter {
public:
    // Creates `dir`, prunes it and opens the file of the clock's current UTC date. `clock` must
    // outlive the writer.
    static std::expected<std::unique_ptr<FileWriter>, LogFileError> open(const std::filesystem::path& dir,
                                                                         const util::Clock& clock,
                                                                         FileWriterOptions options = {});
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Queues one whole line (with its line end); false when the queue was full and it was dropped.
    bool push(std::string line);
    // Waits at most `limit` until every line pushed before the call is written and flushed.
    bool flush(std::chrono::milliseconds limit);
    std::uint64_t dropped() const;

private:
    FileWriter(std::filesystem::path dir, const util::Clock& clock, FileWriterOptions options, std::FILE* file,
               std::filesystem::path file_path, util::Clock::WallTime next_day);
    void run();
    void write_line(const std::string& line);

    const std::filesystem::path dir_;
    const util::Clock& clock_;
    const FileWriterOptions options_;
    // Touched by the writer thread alone.
    std::FILE* file_;
    std::filesystem::path file_path_;
    std::uintmax_t end_ = 0;  // where the last whole line ends in file_
    util::Clock::WallTime next_day_;

    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable written_;
    std::deque<std::string> queue_;
    std::uint64_t accepted_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// The file output: lines without colour codes through a FileWriter.
class FileLayer final : public Layer {
public:
    explicit FileLayer(std::unique_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
    void on_event(const Event& event) override;
    bool flush(std::chrono::milliseconds limit) override { return writer_->flush(limit); }

private:
    std::unique_ptr<FileWriter> writer_;
};

}  // namespace proxy_core::log
