// The one operating-system call of the logging facility: a file's birth time for pruning. The
// standard library knows only modification times, and the facility sits below the file-system
// layer, so the call lives here.
#include <fcntl.h>
#include <sys/stat.h>

#include "proxy_core/log/file_writer.hpp"

namespace proxy_core::log {

std::optional<CreationTime> creation_time(const std::filesystem::path& file) {
    struct statx info {};
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) {
        return std::nullopt;
    }
    const auto at = [](const struct statx_timestamp& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    if (info.stx_mask & STATX_BTIME) return CreationTime{at(info.stx_btime), true};
    if (info.stx_mask & STATX_MTIME) return CreationTime{at(info.stx_mtime), false};
    return std::nullopt;
}

}  // namespace proxy_core::log
