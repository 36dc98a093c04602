/*
 * Writes log lines to one file for each day on a thread of its own, so that logging callers do not
 * wait for the disk. push puts a line into a bounded queue, run swaps the queue out as a batch and
 * hands each line to write_line, and flush waits until the count of handled lines catches up.
 * mutex_ guards the queue, the counters and the stop flag. The file, its path, its length and the
 * next day change belong to the thread while it runs and are used without the lock.
 */
#include "proxy_core/log/file_writer.hpp"
#include "proxy_core/util/system_error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "log/files.hpp"
#include "proxy_core/log/format.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/write_refusal.hpp"
#include "util/quoted.hpp"

namespace proxy_core::log {

namespace fs = std::filesystem;

namespace {

util::Clock::WallTime start_of_next_day(util::Clock::WallTime now) {
    // floor leaves midnight itself in place, so a time of exactly 00:00 gives the following
    // midnight and the result is later than now in every case.
    return std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
}

std::uintmax_t size_of(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

}  // namespace

std::string LogFileError::display() const {
    switch (kind_) {
        case DirectoryNotCreated: return "Logverzeichnis konnte nicht angelegt werden: " + detail_;
        case FileNotOpened: return "Logdatei konnte nicht geöffnet werden: " + detail_;
    }
    return detail_;
}

std::string log_file_name(util::Clock::WallTime time) {
    return fmt::format("{}.{}.{}", kFilePrefix, format_date(time), kFileSuffix);
}

// Makes room for the file about to be opened, so it runs before the opening and leaves at most
// max_files - 1 files. A max_files of 0 means no limit.
void prune_log_files(const fs::path& dir, std::size_t max_files, const Notice& notice) {
    struct Candidate {
        fs::path path;
        std::chrono::nanoseconds created;
    };
    std::vector<Candidate> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = util::path_to_utf8(it->path().filename());
        if (!name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) continue;
        std::error_code type_ec;
        // is_regular_file follows links, so links need tests of their own to be left out.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec) || is_link(it->path())) continue;
        const auto created = creation_time(it->path());
        // A file whose age cannot be read counts, but as the newest: it is not the one to lose.
        files.push_back({it->path(), created ? created->since_epoch : std::chrono::nanoseconds::max()});
    }
    // After a failed or broken-off listing nothing is deleted, since the oldest files may not have
    // been seen.
    if (ec) {
        if (notice)
            notice(fmt::format("Logverzeichnis {} konnte nicht gelesen werden: {}",
                               util::quoted(util::path_to_utf8(dir)), util::system_text(ec)));
        return;
    }
    if (max_files == 0 || files.size() < max_files) return;
    std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
        return a.created != b.created ? a.created < b.created : a.path < b.path;
    });
    // With max_files 5 and 7 files found, 7 - 4 = 3 go; the 4 left and the new one make 5.
    const std::size_t excess = files.size() - (max_files - 1);
    for (std::size_t i = 0; i < excess; ++i) {
        std::error_code remove_ec;
        // remove also returns false, but without an error, when the file is already gone; that
        // needs no notice.
        if (!fs::remove(files[i].path, remove_ec) && remove_ec && notice) {
            notice(fmt::format("Alte Logdatei {} konnte nicht gelöscht werden: {}",
                               util::quoted(util::path_to_utf8(files[i].path)), util::system_text(remove_ec)));
        }
    }
}

std::expected<std::unique_ptr<FileWriter>, LogFileError> FileWriter::open(const fs::path& dir, const util::Clock& clock,
                                                                          FileWriterOptions options) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(LogFileError(LogFileError::DirectoryNotCreated, util::system_text(ec)));
    // The user's alone, as the data directory around it; a folder that cannot be changed still logs.
    fs::permissions(dir, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
    prune_log_files(dir, options.max_files, options.notice);
    std::string error;
    // Read once, so that the file name and the next day change agree even if midnight passes
    // during the opening.
    const auto now = clock.wall();
    fs::path path = dir / util::path_from_utf8(log_file_name(now));
    std::FILE* file = open_for_append(path, error);
    if (!file) return std::unexpected(LogFileError(LogFileError::FileNotOpened, error));
    return std::unique_ptr<FileWriter>(
        new FileWriter(dir, clock, std::move(options), file, std::move(path), start_of_next_day(now)));
}

// Members are initialised in the order the class declares them, not the order here: file_path_ has
// to be declared before end_, and thread_ after all that run uses, because the thread starts at
// once.
FileWriter::FileWriter(fs::path dir, const util::Clock& clock, FileWriterOptions options, std::FILE* file,
                       fs::path file_path, util::Clock::WallTime next_day)
    : dir_(std::move(dir)),
      clock_(clock),
      options_(std::move(options)),
      file_(file),
      file_path_(std::move(file_path)),
      end_(size_of(file_path_)),
      next_day_(next_day),
      thread_([this] { run(); }) {}

FileWriter::~FileWriter() {
    {
        // Set under the lock so that the thread cannot miss it between testing its condition and
        // going to sleep. join then waits until the queue is written out, and only after that may
        // the file be closed.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    thread_.join();
    std::fclose(file_);
}

bool FileWriter::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        // A full queue refuses the new line and keeps the older ones. Lines already taken out as a
        // batch no longer count towards the capacity.
        if (queue_.size() >= options_.capacity) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(line));
        ++accepted_;
    }
    queued_.notify_one();
    return true;
}

// Waits only for lines accepted before the call: with accepted_ at 10 and done_ at 7 it returns
// once done_ reaches 10, however many lines follow. False means the time ran out. Lines the disk
// refused count as done too.
bool FileWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = accepted_;
    return written_.wait_for(lock, limit, [&] { return done_ >= target; });
}

std::uint64_t FileWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void FileWriter::run() {
    std::deque<std::string> batch;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and everything is written
            // batch is empty here, so the queue starts afresh, and push is held up only for the
            // swap, not for the writing.
            batch.swap(queue_);
        }
        if (options_.before_batch) options_.before_batch();
        for (const std::string& line : batch) write_line(line);
        {
            std::lock_guard lock(mutex_);
            done_ += batch.size();
        }
        written_.notify_all();
        batch.clear();
    }
}

void FileWriter::write_line(const std::string& line) {
    const auto now = clock_.wall();
    // The day changes with the first line after midnight, not by a timer.
    if (now >= next_day_) {
        // Moved on before the opening is tried; otherwise a failure would repeat the pruning, the
        // attempt and the notice for each line of the day.
        next_day_ = start_of_next_day(now);
        prune_log_files(dir_, options_.max_files, options_.notice);
        std::string error;
        const fs::path next = dir_ / util::path_from_utf8(log_file_name(now));
        if (std::FILE* file = open_for_append(next, error)) {
            // The old file is closed only once the new one is open, so file_ stays usable
            // throughout.
            std::fclose(file_);
            file_ = file;
            file_path_ = next;
            end_ = size_of(file_path_);
        } else if (options_.notice) {
            // The day's lines go on into the previous file; the next day tries again.
            options_.notice(fmt::format("Logdatei {} konnte nicht geöffnet werden: {}",
                                        util::quoted(util::path_to_utf8(next)), error));
        }
    }
    // A line that cannot be written (a full disk) is lost like a dropped one; the writer goes on.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size() && std::fflush(file_) == 0) {
        // end_ marks where the last whole line ends. If it is 1000 and only 30 bytes of an 80-byte
        // line arrive, the file is cut from 1030 back to 1000.
        end_ += line.size();
        return;
    }
    // errno has to be read before the calls below can change it.
    if (util::is_write_refusal(util::errno_code(errno))) util::report_refused_write(file_path_);
    std::clearerr(file_);
    // The part that did reach the file goes again; cutting back needs no room. Where even that
    // fails, the next line starts on a line of its own rather than inside the piece.
    std::error_code ec;
    fs::resize_file(file_path_, end_, ec);
    if (ec) {
        // The piece stays in the file, so the mark moves behind it and behind the line break, if
        // that can be written.
        end_ = size_of(file_path_);
        if (std::fwrite("\n", 1, 1, file_) == 1 && std::fflush(file_) == 0) ++end_;
        std::clearerr(file_);
    }
}

}  // namespace proxy_core::log

namespace proxy_core::log {

// Formats on the calling thread and without colours. The result of push is ignored, as a refused
// line is already counted in dropped_.
void FileLayer::on_event(const Event& event) { writer_->push(format_line(event, false)); }

}  // namespace proxy_core::log
