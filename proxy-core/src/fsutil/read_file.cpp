/*
 * Reads a regular file whole, up to a byte limit, and takes the identity (device, inode, size,
 * modification time) that tells one state of a file from another. The read opens once and makes
 * its checks and its reads on that one descriptor, so the file checked is the file read. The
 * identity lookup by path opens nothing and treats a missing file as an answer rather than an
 * error.
 */
#include "proxy_core/fsutil/read_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil/posix.hpp"

namespace proxy_core::fsutil {

namespace {

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{
        .device = static_cast<std::uint64_t>(st.st_dev),
        .inode = static_cast<std::uint64_t>(st.st_ino),
        .size = static_cast<std::uint64_t>(st.st_size),
        .mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec),
        .mtime_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
    };
}

}  // namespace

// lstat() describes a link itself, not its target; ENOENT gives an empty optional.
std::expected<std::optional<FileIdentity>, Error> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<FileIdentity>{};
        return std::unexpected(Error::from_errno(errno, path));
    }
    return std::optional<FileIdentity>{identity_of(st)};
}

std::expected<std::string, Error> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto read = read_identified_file(path, max_bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->bytes);
}

std::expected<IdentifiedContents, Error> read_identified_file(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes) {
    // O_NOFOLLOW makes a link at the last component fail with ELOOP; O_NONBLOCK keeps the open of
    // a FIFO without a writer from waiting.
    posix::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(Error::from_errno(errno, path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_errno(errno, path));
    if (S_ISDIR(st.st_mode)) return std::unexpected(Error::from_errno(EISDIR, path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(Error::from_errno(EINVAL, path));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return std::unexpected(Error::from_errno(EFBIG, path));

    // Sized from the metadata, so a file that does not change is read into one allocation; one that
    // grows meanwhile is read on in steps, never past the limit.
    constexpr std::uint64_t kStep = 64 * 1024;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > max_bytes) return std::unexpected(Error::from_errno(EFBIG, path));
            // One byte past the limit is enough to learn that the file is too large.
            const std::uint64_t left = max_bytes - bytes.size();
            // With a limit of 10 and a 10-byte file, left is 0 and room 1: the next read finds the
            // end, or an eleventh byte that leads to EFBIG.
            const std::uint64_t room = left >= kStep ? kStep : left + 1;
            bytes.resize(bytes.size() + static_cast<std::size_t>(room));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno, path));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    // The identity dates from before the first read, so its size can differ from the bytes
    // returned.
    return IdentifiedContents{std::move(bytes), identity_of(st)};
}

}  // namespace proxy_core::fsutil
