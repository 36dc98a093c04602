// The operating-system calls of the logging facility, which sits below the file-system layer: a
// file's birth time for pruning (the standard library knows only modification times) and opening
// the day's file for appending.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/files.hpp"
#include "proxy_core/util/system_error.hpp"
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

std::FILE* open_for_append(const std::filesystem::path& file, std::string& error) {
    // The log names devices, folders and jobs: the user's alone, also a file an older build made.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        error = util::system_text(util::errno_code(errno));
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    std::FILE* out = ::fdopen(fd, "ab");
    if (!out) {
        error = util::system_text(util::errno_code(errno));
        ::close(fd);
        return nullptr;
    }
    std::setvbuf(out, nullptr, _IONBF, 0);
    return out;
}

bool is_link(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace proxy_core::log
