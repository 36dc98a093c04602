// Reading the newest log files within the bundle's budget. The files are read while the log writer
// may still append to the newest one, so nothing here locks them or trusts a size taken earlier.
#include "proxy_core/bundle/log_files.hpp"
#include "proxy_core/util/system_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>

#include "bundle/file_time.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/util/path_text.hpp"

namespace proxy_core::bundle {

namespace fs = std::filesystem;

namespace {

// The database and the encrypted configuration must never enter a bundle, even when they lie in
// the log directory.
bool is_excluded(std::string_view name, std::string_view queue_name) {
    static constexpr std::array<std::string_view, 4> kNever = {"queue.sqlite", "queue.sqlite-wal", "queue.sqlite-shm",
                                                               "config.bin"};
    if (std::find(kNever.begin(), kNever.end(), name) != kNever.end()) return true;
    return !queue_name.empty() && name.starts_with(queue_name);
}

// errno after a failed stream operation: the standard library sets it from the open or read
// underneath; a failure without one is reported as an input/output error.
std::error_code last_error() { return std::error_code(errno != 0 ? errno : EIO, std::generic_category()); }

// Reads at most `limit` bytes from the current position, or to the end when `limit` is none.
std::expected<std::string, std::error_code> read_up_to(std::ifstream& in, std::optional<std::uint64_t> limit) {
    std::string out;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        std::uint64_t want = buffer.size();
        if (limit) {
            if (out.size() >= *limit) break;
            want = std::min<std::uint64_t>(want, *limit - out.size());
        }
        errno = 0;
        in.read(buffer.data(), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in.gcount());
        out.append(buffer.data(), got);
        if (in.bad()) return std::unexpected(last_error());
        if (got < want) break;
    }
    return out;
}

// The file's bytes within `budget`: whole when it fits, else its end from the first whole line.
struct Taken {
    std::string data;
    bool cut = false;
};

std::expected<Taken, std::error_code> read_within(const fs::path& path, std::uint64_t budget) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(last_error());
    // The size of the file as opened: the newest log may grow or be replaced meanwhile.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0) return std::unexpected(last_error());
    const auto size = static_cast<std::uint64_t>(end);
    const std::uint64_t start = size <= budget ? 0 : size - budget;
    in.seekg(static_cast<std::streamoff>(start), std::ios::beg);
    if (!in) return std::unexpected(last_error());
    if (size <= budget) {
        auto data = read_up_to(in, std::nullopt);
        if (!data) return std::unexpected(data.error());
        return Taken{std::move(*data), false};
    }
    auto data = read_up_to(in, budget);
    if (!data) return std::unexpected(data.error());
    return Taken{std::string(from_first_whole_line(*data)), true};
}

}  // namespace

std::string_view from_first_whole_line(std::string_view tail) {
    const auto lf = tail.find('\n');
    if (lf == std::string_view::npos) return tail;
    return tail.substr(lf + 1);
}

void sort_newest_first(std::vector<LogFileRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const LogFileRow& a, const LogFileRow& b) {
        if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
        if (a.modified && *a.modified != *b.modified) return *a.modified > *b.modified;
        return a.name > b.name;
    });
}

std::expected<std::vector<LogFileRow>, std::error_code> collect_log_files(const fs::path& logs_dir,
                                                                          const fs::path& queue_path) {
    std::error_code ec;
    fs::directory_iterator it(logs_dir, ec);
    if (ec) return std::unexpected(ec);
    const std::string queue_name = util::to_valid_utf8(util::path_to_utf8(queue_path.filename()));
    std::vector<LogFileRow> rows;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code entry_ec;
        const fs::file_status status = entry.symlink_status(entry_ec);
        if (entry_ec || !fs::is_regular_file(status)) continue;
        std::string name = util::to_valid_utf8(util::path_to_utf8(entry.path().filename()));
        if (is_excluded(name, queue_name)) continue;
        rows.push_back(LogFileRow{std::move(name), entry.path(), detail::modified_time(entry)});
    }
    sort_newest_first(rows);
    return rows;
}

LogReadOutcome read_log_files(const std::vector<LogFileRow>& rows, std::uint64_t budget) {
    LogReadOutcome out;
    for (const auto& row : rows) {
        if (budget == 0) {
            out.left_out.push_back(row.name);
            continue;
        }
        auto taken = read_within(row.path, budget);
        if (!taken) {
            out.warnings.push_back(
                fmt::format("Protokolldatei \"{}\" nicht lesbar: {}", row.name, util::system_text(taken.error())));
            continue;
        }
        if (taken->cut) {
            out.tail.push_back(row.name);
            budget = 0;
        } else {
            budget -= std::min<std::uint64_t>(budget, taken->data.size());
        }
        out.taken.push_back(LogFileData{row.name, std::move(taken->data)});
    }
    return out;
}

}  // namespace proxy_core::bundle
