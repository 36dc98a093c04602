/*
 * Flushes a folder's entries to disk by path, following a link at its name, so that files created
 * or renamed there keep their names after a crash.
 */
#include "proxy_core/fsutil/sync.hpp"

#include <cerrno>

#include <fcntl.h>

#include "fsutil/posix/posix.hpp"

namespace proxy_core::fsutil {

std::expected<void, FsutilError> sync_directory(const std::filesystem::path& dir) {
    posix::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(FsutilError::from_errno(errno, dir));
    if (const int err = posix::sync_directory(fd.get())) return std::unexpected(FsutilError::from_errno(err, dir));
    return {};
}

}  // namespace proxy_core::fsutil
