/*
 * Opens a file or folder once and keeps its descriptor, so later questions go to the opened object
 * and not to whatever the path names by then. Both factories go through open_with, which takes
 * type and identity from the descriptor; reading and the location lookups use that same
 * descriptor. Ownership moves with the object, and -1 marks one that owns nothing.
 */
#include "proxy_core/fsutil/opened.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil/posix/posix.hpp"

namespace proxy_core::fsutil {

namespace {

EntryType type_from(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return EntryType::Regular;
    if (S_ISDIR(st.st_mode)) return EntryType::Directory;
    return EntryType::Other;
}

// The kernel's own name for an open descriptor; /proc resolves it to the object itself.
std::filesystem::path descriptor_path(int fd) { return std::filesystem::path("/proc/self/fd") / std::to_string(fd); }

}  // namespace

std::expected<Opened, std::error_code> Opened::open_with(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::unexpected(posix::errno_code(errno));
    Opened opened(fd, EntryType::Other, {});  // owns the descriptor from here on
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(posix::errno_code(errno));
    opened.type_ = type_from(st);
    opened.identity_ = posix::identity_of(st);
    return opened;
}

std::expected<Opened, std::error_code> Opened::file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; a link as
    // the last component fails with ELOOP. A directory opens too, so callers have to look at the
    // type.
    return open_with(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

std::expected<Opened, std::error_code> Opened::folder(const std::filesystem::path& path) {
    // O_PATH needs no read permission on the folder, but read() on such a descriptor fails with
    // EBADF. A link at the name is followed here.
    return open_with(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

Opened::Opened(Opened&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), type_(other.type_), identity_(other.identity_) {}

Opened& Opened::operator=(Opened&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        type_ = other.type_;
        identity_ = other.identity_;
    }
    return *this;
}

Opened::~Opened() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> Opened::read(char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        // May be fewer bytes than asked for; 0 means the end of the file.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(posix::errno_code(errno));
    }
}

std::optional<std::filesystem::path> Opened::location() const {
    std::error_code ec;
    // For an unlinked file the kernel appends " (deleted)" to this text, so the answer need not
    // name an existing entry.
    std::filesystem::path where = std::filesystem::read_symlink(descriptor_path(fd_), ec);
    if (ec) return std::nullopt;
    return where;
}

std::filesystem::path Opened::self_path() const { return descriptor_path(fd_); }

std::expected<std::filesystem::path, std::error_code> real_path(const std::filesystem::path& path) {
    // The open resolves every link in the path, the last one included, and O_PATH neither needs
    // read permission nor blocks on a FIFO.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::unexpected(posix::errno_code(errno));
    std::error_code ec;
    std::filesystem::path where = std::filesystem::read_symlink(descriptor_path(fd), ec);
    ::close(fd);
    if (ec) return std::unexpected(ec);
    return where;
}

std::expected<void, FsutilError> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(FsutilError::from_errno(errno, path));
    return {};
}

}  // namespace proxy_core::fsutil
