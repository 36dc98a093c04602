#include "proxy_core/fsutil/remove_beneath.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil/names.hpp"
#include "fsutil/posix/posix.hpp"

namespace proxy_core::fsutil {

namespace {

// Removes `name` beneath `parent_fd`: a real directory with all it holds, anything else as the
// entry itself. 0 or the errno of the first failure.
int remove_tree_at(int parent_fd, const char* name) {
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Not a directory (a file, or a link to anything): only the entry itself goes.
        if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(parent_fd, name, 0) == 0 ? 0 : errno;
        return errno;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int err = 0;
    // Names are collected first: removing entries while reading the directory may skip some.
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    if (errno != 0) err = errno;
    for (const auto& child : names) {
        if (err != 0) break;
        err = remove_tree_at(::dirfd(dir), child.c_str());
    }
    ::closedir(dir);
    if (err != 0) return err;
    return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

std::expected<void, FsutilError> remove_beneath(const std::filesystem::path& base,
                                                const std::filesystem::path& relative, RemoveMode mode) {
    std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
    if (parts.empty() || relative.has_root_path())
        return std::unexpected(FsutilError::from_errno(EINVAL, base / relative));
    for (const auto& part : parts) {
        if (!names::is_plain_file_name(part)) return std::unexpected(FsutilError::from_errno(EINVAL, base / relative));
    }

    std::deque<posix::Fd> dirs;  // base, then each folder reached beneath it (a deque: Fd does not move)
    dirs.emplace_back(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirs.back().valid()) return std::unexpected(FsutilError::from_errno(errno, base));
    std::filesystem::path reached = base;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        reached /= parts[i];
        const int next = ::openat(dirs.back().get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return std::unexpected(FsutilError::from_errno(errno, reached));
        dirs.emplace_back(next);
    }
    const int parent = dirs.back().get();
    const std::filesystem::path& last = parts.back();
    reached /= last;
    const int err = mode == RemoveMode::Tree ? remove_tree_at(parent, last.c_str())
                                             : (::unlinkat(parent, last.c_str(), 0) == 0 ? 0 : errno);
    if (err != 0) return std::unexpected(FsutilError::from_errno(err, reached));
    return {};
}

}  // namespace proxy_core::fsutil
