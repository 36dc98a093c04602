/*
 * Keeps a directory that belongs to the current user alone and writes files into it by descriptor.
 * open_checked opens or creates one level and refuses a link, a non-directory, a foreign owner or
 * any right for others; open() uses it for the top directory and folder() for each level below.
 * replace_file then works relative to the checked descriptor, so a path swapped later does not
 * redirect the write. The stored path serves for error texts and returned names.
 */
#include "proxy_core/fsutil/private_dir.hpp"
#include "proxy_core/util/system_error.hpp"

#include <cerrno>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fsutil/names.hpp"
#include "fsutil/posix/posix.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::fsutil {

namespace {

using posix::Fd;

// O_RDONLY and not O_PATH, because replace_file later calls fsync on this descriptor, which an
// O_PATH descriptor refuses with EBADF.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_plain(std::string_view name) { return names::is_plain_file_name(std::filesystem::path(std::string(name))); }

// Opens the directory `name` relative to `base` (AT_FDCWD for a path), creating it 0700 when it is
// missing, and checks the opened directory itself; `shown` names it in errors. The caller owns the
// descriptor answered.
std::expected<int, PrivateDirError> open_checked(int base, const std::string& name,
                                                 const std::filesystem::path& shown) {
    int fd = ::openat(base, name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT) {
        // Another call may create it at the same moment; that one is checked like any other.
        if (::mkdirat(base, name.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(PrivateDirError::io(errno, shown));
        }
        // Opened with the same flags whoever created it, so a link placed there in the meantime is
        // still not followed.
        fd = ::openat(base, name.c_str(), kDirFlags);
    }
    if (fd < 0) {
        // Saved because the fstatat below may overwrite errno.
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR) {
            // Which of the two the kernel reports for a link with O_DIRECTORY varies; look at the entry.
            struct stat st {};
            if (::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) return std::unexpected(PrivateDirError::refused(PrivateDirError::Link, shown));
                if (!S_ISDIR(st.st_mode)) {
                    return std::unexpected(PrivateDirError::refused(PrivateDirError::NotDirectory, shown));
                }
            }
        }
        // Also reached when the entry vanished or became a directory since the open; the error of
        // the open is what gets reported.
        return std::unexpected(PrivateDirError::io(err, shown));
    }
    // From here on the descriptor is examined and not the name, so the object checked is the one
    // handed out.
    struct stat st {};
    std::optional<PrivateDirError> refusal;
    if (::fstat(fd, &st) != 0) {
        refusal = PrivateDirError::io(errno, shown);
    } else if (st.st_uid != ::geteuid()) {
        refusal = PrivateDirError::refused(PrivateDirError::ForeignOwner, shown);
    } else if ((st.st_mode & 077) != 0) {
        // One bit for group or others is enough: 0750 & 077 leaves 050 and is refused, 0700 leaves
        // 0 and passes. An existing directory is not tightened, only refused; the mode is kept for
        // the message.
        refusal = PrivateDirError::refused(PrivateDirError::OpenToOthers, shown, st.st_mode & 07777);
    }
    // Refusals are collected so that the descriptor is closed in one place.
    if (refusal) {
        ::close(fd);
        return std::unexpected(std::move(*refusal));
    }
    return fd;
}

}  // namespace

PrivateDirError PrivateDirError::io(int err, std::filesystem::path path) {
    return {Io, posix::errno_code(err), std::move(path), 0};
}

PrivateDirError PrivateDirError::refused(Kind kind, std::filesystem::path path, std::uint32_t mode) {
    // A refusal has no system error, so its code stays empty and display() builds the text from
    // the kind.
    return {kind, {}, std::move(path), mode};
}

std::string PrivateDirError::display() const {
    const std::string where = quoted_path(path_);
    switch (kind_) {
        case Io: return util::system_text(code_);
        case Link: return fmt::format("{} ist ein symbolischer Link", where);
        case NotDirectory: return fmt::format("{} ist kein Verzeichnis", where);
        case ForeignOwner: return fmt::format("{} gehört einem anderen Benutzer", where);
        case OpenToOthers:
            return fmt::format("{} ist auch für andere Benutzer zugänglich (Rechte {:04o})", where,
                               static_cast<unsigned>(mode_));
    }
    return util::system_text(code_);
}

std::expected<PrivateDir, PrivateDirError> PrivateDir::open(const std::filesystem::path& dir) {
    // A NUL inside the path would end it early in c_str(), and another directory than the one
    // named would be opened.
    if (dir.empty() || dir.native().find('\0') != std::string::npos) {
        return std::unexpected(PrivateDirError::io(EINVAL, dir));
    }
    // The ancestors are the user's own places; only the directory itself is made private.
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(PrivateDirError::io(ec.value(), parent));
    }
    auto fd = open_checked(AT_FDCWD, dir.native(), dir);
    if (!fd) return std::unexpected(fd.error());
    return PrivateDir(*fd, dir);
}

std::expected<PrivateDir, PrivateDirError> PrivateDir::folder(std::span<const std::string> names) const {
    // All names are checked before the first folder is created, so a bad name at the end leaves no
    // folders behind.
    for (const auto& name : names) {
        if (!is_plain(name)) return std::unexpected(PrivateDirError::io(EINVAL, path_ / name));
    }
    // The walk needs a descriptor of its own, since every step closes the one before; with no
    // names the result is a second handle on this directory.
    const int own = ::dup(fd_);
    if (own < 0) return std::unexpected(PrivateDirError::io(errno, path_));
    PrivateDir current(own, path_);
    for (const auto& name : names) {
        const std::filesystem::path shown = current.path_ / name;
        auto fd = open_checked(current.fd_, name, shown);
        if (!fd) return std::unexpected(fd.error());
        // The assignment closes the parent's descriptor, which is no longer needed once the child
        // is open.
        current = PrivateDir(*fd, shown);
    }
    return current;
}

std::expected<std::filesystem::path, PrivateDirError> PrivateDir::replace_file(std::string_view name,
                                                                               std::string_view bytes) const {
    const std::filesystem::path target = path_ / std::string(name);
    if (!is_plain(name)) return std::unexpected(PrivateDirError::io(EINVAL, target));
    // A random name, so that nothing can be prepared under it beforehand.
    const std::string temp = "." + util::Uuid::new_v4().to_string() + ".tmp";
    Fd fd(::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(PrivateDirError::io(errno, target));
    int err = posix::write_all(fd.get(), bytes);
    // The data must be on disk before the rename; otherwise a crash could leave the target name on
    // an empty or partial file.
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    // Closed even after a failure, but the first error is the one kept.
    const int close_err = fd.close();
    if (err == 0) err = close_err;
    // The rename swaps the file in one step: readers see the old contents or the new, and after
    // any error up to here the old file is untouched.
    if (err == 0 && ::renameat(fd_, temp.c_str(), fd_, std::string(name).c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(fd_, temp.c_str(), 0);
        return std::unexpected(PrivateDirError::io(err, target));
    }
    // At this point the new contents already stand at the target; an error only says that the name
    // may not survive a crash.
    if (int sync_err = posix::sync_directory(fd_)) return std::unexpected(PrivateDirError::io(sync_err, path_));
    return target;
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
    // Without this check a self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

PrivateDir::~PrivateDir() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace proxy_core::fsutil
