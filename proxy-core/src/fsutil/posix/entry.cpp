/*
 * Classifies the entry at a path itself: lstat does not follow a final symlink, so even a dangling
 * one is reported as Symlink.
 */
#include "proxy_core/fsutil/entry.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace proxy_core::fsutil {

std::expected<EntryType, FsutilError> entry_type(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A free name is an answer here, not an error; a missing parent folder also gives ENOENT.
        if (errno == ENOENT) return EntryType::Absent;
        return std::unexpected(FsutilError::from_errno(errno, path));
    }
    if (S_ISREG(st.st_mode)) return EntryType::Regular;
    if (S_ISDIR(st.st_mode)) return EntryType::Directory;
    if (S_ISLNK(st.st_mode)) return EntryType::Symlink;
    return EntryType::Other;
}

}  // namespace proxy_core::fsutil
