/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target, so
 * readers see the old contents or the new. Sharing the folder keeps the rename within one
 * directory. The order is write, fsync, close, rename, then flush of the folder. Calls using the
 * same temp_name in one folder must not overlap, since each starts by removing that entry.
 */
#include "proxy_core/fsutil/replace_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "fsutil/names.hpp"
#include "fsutil/posix/posix.hpp"

namespace proxy_core::fsutil {

std::expected<void, FsutilError> replace_file(const std::filesystem::path& target, std::string_view temp_name,
                                              std::string_view bytes, std::uint32_t mode) {
    const std::filesystem::path target_name = target.filename();
    const std::filesystem::path temp{std::string(temp_name)};
    // Equal names would make the unlink below delete the target before anything new is written.
    if (!names::is_plain_file_name(target_name) || !names::is_plain_file_name(temp) || temp == target_name) {
        return std::unexpected(FsutilError::from_errno(EINVAL, target));
    }
    std::filesystem::path dir = target.parent_path();
    // A bare name such as "a.txt" has no parent, and opening an empty path fails with ENOENT.
    if (dir.empty()) dir = ".";
    const std::filesystem::path temp_path = dir / temp;

    posix::Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) return std::unexpected(FsutilError::from_errno(errno, dir));

    // A temporary file left by an earlier failed write is removed, not written through: it might be
    // a link to another file by now.
    if (::unlinkat(dir_fd.get(), temp.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(FsutilError::from_errno(errno, temp_path));
    }
    // The mode is narrowed by the umask and is not taken from the file being replaced.
    posix::Fd fd(::openat(dir_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid()) return std::unexpected(FsutilError::from_errno(errno, temp_path));

    int err = posix::write_all(fd.get(), bytes);
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    const int close_err = fd.close();
    if (err == 0) err = close_err;
    if (err != 0) {
        ::unlinkat(dir_fd.get(), temp.c_str(), 0);
        return std::unexpected(FsutilError::from_errno(err, temp_path));
    }
    if (::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), target_name.c_str()) != 0) {
        err = errno;
        ::unlinkat(dir_fd.get(), temp.c_str(), 0);
        return std::unexpected(FsutilError::from_errno(err, target));
    }
    // The target already holds the new bytes when this fails.
    if (int sync_err = posix::sync_directory(dir_fd.get()))
        return std::unexpected(FsutilError::from_errno(sync_err, dir));
    return {};
}

}  // namespace proxy_core::fsutil
