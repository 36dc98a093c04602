/*
 * Reads a regular file whole under a size limit and tells files apart by device, inode, size and
 * modification time. The reader opens first and checks the descriptor afterwards, so type, size
 * and contents belong to the same file. read_regular_file is the same read with the identity
 * dropped.
 */
#include "proxy_core/fsutil/read_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil/posix/posix.hpp"

namespace proxy_core::fsutil {

std::expected<std::optional<FileIdentity>, FsutilError> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    // lstat describes a link itself and not its target; a missing entry is an empty answer, not an
    // error.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<FileIdentity>{};
        return std::unexpected(FsutilError::from_errno(errno, path));
    }
    return std::optional<FileIdentity>{posix::identity_of(st)};
}

std::expected<std::string, FsutilError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto read = read_identified_file(path, max_bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->bytes);
}

std::expected<IdentifiedContents, FsutilError> read_identified_file(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes) {
    posix::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(FsutilError::from_errno(errno, path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(FsutilError::from_errno(errno, path));
    // A directory can be opened read-only, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(FsutilError::from_errno(EISDIR, path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(FsutilError::from_errno(EINVAL, path));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return std::unexpected(FsutilError::from_errno(EFBIG, path));

    // Sized from the metadata, so a file that does not change is read into one allocation; one that
    // grows meanwhile is read on in steps, never past the limit.
    constexpr std::uint64_t kStep = 64 * 1024;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    for (;;) {
        // With max_bytes 10 and a 10-byte file the buffer fills, grows to 11, and the next read
        // answers 0. If that read brings a byte instead, the check below sees 11 > 10 and fails;
        // it also keeps the subtraction from wrapping. A reported size of 0 gets its first room
        // here.
        if (filled == bytes.size()) {
            if (bytes.size() > max_bytes) return std::unexpected(FsutilError::from_errno(EFBIG, path));
            // One byte past the limit is enough to learn that the file is too large.
            const std::uint64_t left = max_bytes - bytes.size();
            const std::uint64_t room = left >= kStep ? kStep : left + 1;
            bytes.resize(bytes.size() + static_cast<std::size_t>(room));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FsutilError::from_errno(errno, path));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    // The identity dates from before the reading, so a file that changes meanwhile can be told by
    // comparing with a later file_identity.
    return IdentifiedContents{std::move(bytes), posix::identity_of(st)};
}

}  // namespace proxy_core::fsutil
