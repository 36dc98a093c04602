// Small POSIX helpers (errno codes, an owned descriptor, a file's identity, full writes) for
// fsutil's sources that work on descriptors directly.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proxy_core/fsutil/file_identity.hpp"
#include "proxy_core/util/system_error.hpp"

namespace proxy_core::fsutil::posix {

inline std::error_code errno_code(int err) { return util::errno_code(err); }

// Owns a file descriptor; close() reports the error of closing, which for a written file can be
// the first sign of a failed write.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // 0 or the errno of close(); the descriptor is gone either way.
    int close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int fd_;
};

inline FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// 0, or the errno of the failing write().
inline int write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Flushes a directory's entries to disk; file systems that can't do that for a directory count as
// flushed. 0 or the errno.
inline int sync_directory(int dir_fd) {
    if (::fsync(dir_fd) == 0) return 0;
    const int err = errno;
    return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP ? 0 : err;
}

}  // namespace proxy_core::fsutil::posix
