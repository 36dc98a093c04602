/*
 * Finds out whether a folder takes new files by creating one in it and removing it again, since
 * permission bits alone would not show a read-only mount. The stat call comes first, so that a
 * path that cannot be reached is reported as missing and a failed creation as not writable.
 */
#include "proxy_core/fsutil/dir_check.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil/posix/posix.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::fsutil {

std::expected<void, FsutilError> check_dir_writable(std::string_view setting_key, const std::filesystem::path& dir) {
    // A path with a NUL byte cannot exist; the system calls would look at its prefix instead.
    if (dir.native().find('\0') != std::string::npos) {
        return std::unexpected(
            FsutilError::directory_missing(std::string(setting_key), dir, posix::errno_code(EINVAL)));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return std::unexpected(FsutilError::directory_missing(std::string(setting_key), dir, posix::errno_code(errno)));
    }
    const std::filesystem::path probe = dir / (std::string(kWriteProbePrefix) + util::Uuid::new_v4().to_string());
    // O_EXCL makes the open fail rather than reuse an entry of that name, so the unlink below
    // removes a file made here.
    posix::Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return std::unexpected(
            FsutilError::directory_not_writable(std::string(setting_key), dir, posix::errno_code(errno)));
    }
    (void)fd.close();
    ::unlink(probe.c_str());
    return {};
}

}  // namespace proxy_core::fsutil
