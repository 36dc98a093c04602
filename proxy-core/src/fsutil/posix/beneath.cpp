// Folders walked beneath: POSIX form.
//
// open_beneath lets the kernel resolve the whole path in one call where it can (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); kernels without that call (ENOSYS) and sandboxes that
// refuse it (EPERM) get a walk that opens one component at a time with O_NOFOLLOW | O_DIRECTORY.
// Both report a link on the way as ELOOP and a component that is no folder as ENOTDIR.
//
// create_whole writes the bytes to a new file `temp` (created exclusively), flushes it (fsync) and
// moves it onto `name` the way rename_no_replace does, then flushes the folder so that the new name
// survives a crash. A failure removes what was made; a failed flush of the folder removes the new
// name again (checked by its inode). write_whole is the first half (the file made, flushed, and
// the folder flushed, so the file survives a crash under `temp`); publish the second (the move and
// the folder's flush; when that flush fails the file goes back to `temp`).
//
// rename_no_replace is renameat2 with RENAME_NOREPLACE; where the file system lacks the flag, a
// link and the removal of `from`; where it refuses links too (shares, FAT media), a check that `to`
// is free and a plain rename, under a lock that every such move of this process into the folder
// takes (see no_replace.hpp). The file keeps its inode on every way. The guarantee against
// replacing is whole on the first two ways; on the third it holds against this process, while an
// entry that another program creates at `to` in the instant between the check and the rename
// would be replaced.
//
// read_regular opens non-blocking, so that a FIFO cannot hang it, and checks the type and size on
// the opened file.
#include "proxy_core/fsutil/beneath.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fsutil/names.hpp"
#include "fsutil/posix/no_replace.hpp"
#include "fsutil/posix/posix.hpp"

namespace proxy_core::fsutil {

namespace {

using posix::Fd;

bool is_plain(std::string_view name) { return names::is_plain_file_name(std::filesystem::path(std::string(name))); }

// The name as a C string; plain names hold no NUL, so c_str() names exactly this entry.
std::string c_name(std::string_view name) { return std::string(name); }

EntryInfo info_of(const struct stat& st) {
    EntryInfo info;
    if (S_ISREG(st.st_mode)) {
        info.type = EntryInfo::Regular;
    } else if (S_ISDIR(st.st_mode)) {
        info.type = EntryInfo::Directory;
    } else if (S_ISLNK(st.st_mode)) {
        info.type = EntryInfo::Link;
    }
    info.id = FileId{st.st_dev, st.st_ino};
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return info;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// -1 with errno ENOSYS when the kernel cannot resolve beneath a folder in one call.
int open_with_kernel(int base, const char* relative) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = kDirFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, base, relative, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: a rename elsewhere raced the lookup; the kernel asks to try again.
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
#else
    (void)base;
    (void)relative;
    errno = ENOSYS;
    return -1;
#endif
}

// One component at a time; a link answers ENOTDIR to O_NOFOLLOW | O_DIRECTORY, reported as ELOOP
// as the kernel's resolution does.
int open_by_walk(int base, std::span<const std::string> components) {
    int current = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    for (const std::string& c : components) {
        if (current < 0) return -1;
        const int next = ::openat(current, c.c_str(), kDirFlags | O_NOFOLLOW);
        int err = errno;
        struct stat st {};
        if (next < 0 && err == ENOTDIR && ::fstatat(current, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            err = ELOOP;
        }
        ::close(current);
        current = next;
        errno = err;
    }
    return current;
}

}  // namespace

WriteOps system_write_ops() {
    return WriteOps{
        [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
        [](int fd) { return ::fsync(fd); },
        [](int from_dir, const char* from, int to_dir, const char* to) {
            return ::linkat(from_dir, from, to_dir, to, 0);
        },
        [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
            return ::renameat2(from_dir, from, to_dir, to, flags);
        },
    };
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path Folder::at(std::string_view name) const { return path_ / std::string(name); }

std::expected<Folder, FsutilError> Folder::open(const std::filesystem::path& dir) {
    // The system call would stop at a NUL and open another folder.
    if (dir.native().find('\0') != std::string::npos) return std::unexpected(FsutilError::from_errno(EINVAL, dir));
    const int fd = ::open(dir.c_str(), kDirFlags);
    if (fd < 0) return std::unexpected(FsutilError::from_errno(errno, dir));
    return Folder(fd, dir);
}

std::expected<Folder, FsutilError> Folder::open_beneath(std::span<const std::string> components,
                                                        Resolve resolve) const {
    std::string relative;
    std::filesystem::path path = path_;
    for (const std::string& c : components) {
        if (!is_plain(c)) return std::unexpected(FsutilError::from_errno(EINVAL, path / c));
        if (!relative.empty()) relative += '/';
        relative += c;
        path /= c;
    }
    int fd = -1;
    if (resolve == Resolve::Kernel) {
        fd = open_with_kernel(fd_, relative.empty() ? "." : relative.c_str());
        // Seccomp filters of some sandboxes answer EPERM to a call they do not know.
        if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = open_by_walk(fd_, components);
    } else {
        fd = open_by_walk(fd_, components);
    }
    if (fd < 0) return std::unexpected(FsutilError::from_errno(errno, path));
    return Folder(fd, std::move(path));
}

namespace {

// A new file `temp` beneath `dir`, created exclusively, filled and flushed; `st` gets its status. A
// failure removes it. 0 or errno.
int fill_new(int dir, const std::string& temp, std::string_view bytes, const WriteOps& ops, struct stat& st) {
    // 0666 less the umask: an ordinary new file, which whoever takes it must be able to remove.
    Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return errno;
    int err = ::fstat(fd.get(), &st) == 0 ? 0 : errno;
    if (err == 0) err = detail::write_all(ops, fd.get(), bytes.data(), bytes.size());
    if (err == 0 && ops.fsync(fd.get()) != 0) err = errno;
    const int close_err = fd.close();
    if (err == 0) err = close_err;
    if (err != 0) ::unlinkat(dir, temp.c_str(), 0);
    return err;
}

// Moves the whole file `temp` onto `target` without replacing anything and flushes the folder;
// when the flush fails the file goes back to `temp` (checked by its inode), since whether the name
// would survive a crash is unknown. `st` is the file's status. 0 or errno; `at_target` tells whether
// the errno is the target's (the move) or the folder's (the flush).
int move_into_place(int dir, const std::string& temp, const std::string& target, const struct stat& st,
                    const WriteOps& ops, bool& at_target) {
    // Onto its name without replacing anything, by whichever way the file system offers; on every
    // way the file appears there whole, never written in place.
    if (const int moved = detail::rename_no_replace_at(ops, dir, temp, dir, target, nullptr)) {
        at_target = true;
        return moved;
    }
    if (const int sync_err = posix::sync_directory(dir)) {
        struct stat now {};
        if (::fstatat(dir, target.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            (void)detail::rename_no_replace_at(ops, dir, target, dir, temp, nullptr);
        }
        at_target = false;
        return sync_err;
    }
    return 0;
}

}  // namespace

std::expected<FileId, FsutilError> Folder::create_whole(std::string_view name, std::string_view temp,
                                                        std::string_view bytes, const WriteOps& ops) const {
    if (!is_plain(name) || !is_plain(temp) || name == temp)
        return std::unexpected(FsutilError::from_errno(EINVAL, at(name)));
    const std::string target = c_name(name);
    const std::string temp_name = c_name(temp);
    struct stat st {};
    if (const int err = fill_new(fd_, temp_name, bytes, ops, st))
        return std::unexpected(FsutilError::from_errno(err, at(temp)));
    bool at_target = false;
    if (const int err = move_into_place(fd_, temp_name, target, st, ops, at_target)) {
        // Nothing of it stays: neither the file taken back from its name nor one that never got there.
        detail::remove_if_same(fd_, temp_name, st);
        if (!at_target) detail::remove_if_same(fd_, target, st);
        return std::unexpected(FsutilError::from_errno(err, at_target ? at(name) : path_));
    }
    return FileId{st.st_dev, st.st_ino};
}

std::expected<FileId, FsutilError> Folder::write_whole(std::string_view temp, std::string_view bytes,
                                                       const WriteOps& ops) const {
    if (!is_plain(temp)) return std::unexpected(FsutilError::from_errno(EINVAL, at(temp)));
    const std::string temp_name = c_name(temp);
    struct stat st {};
    if (const int err = fill_new(fd_, temp_name, bytes, ops, st))
        return std::unexpected(FsutilError::from_errno(err, at(temp)));
    // The file is relied on after a crash (a caller notes elsewhere that it lies here): its name
    // must be as durable as its content.
    if (const int sync_err = posix::sync_directory(fd_)) {
        detail::remove_if_same(fd_, temp_name, st);
        return std::unexpected(FsutilError::from_errno(sync_err, path_));
    }
    return FileId{st.st_dev, st.st_ino};
}

std::expected<void, FsutilError> Folder::publish(std::string_view temp, std::string_view name,
                                                 const WriteOps& ops) const {
    if (!is_plain(name) || !is_plain(temp) || name == temp)
        return std::unexpected(FsutilError::from_errno(EINVAL, at(name)));
    const std::string temp_name = c_name(temp);
    struct stat st {};
    if (::fstatat(fd_, temp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(FsutilError::from_errno(errno, at(temp)));
    }
    // Only a regular file is ever put at a request's name; a link there would be followed by readers.
    if (!S_ISREG(st.st_mode)) return std::unexpected(FsutilError::from_errno(EINVAL, at(temp)));
    bool at_target = false;
    if (const int err = move_into_place(fd_, temp_name, c_name(name), st, ops, at_target)) {
        return std::unexpected(FsutilError::from_errno(err, at_target ? at(name) : path_));
    }
    return {};
}

std::expected<std::optional<EntryInfo>, FsutilError> Folder::entry(std::string_view name) const {
    if (!is_plain(name)) return std::unexpected(FsutilError::from_errno(EINVAL, at(name)));
    struct stat st {};
    if (::fstatat(fd_, c_name(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<EntryInfo>{};
        return std::unexpected(FsutilError::from_errno(errno, at(name)));
    }
    return info_of(st);
}

std::expected<std::optional<FileContent>, FsutilError> Folder::read_regular(std::string_view name,
                                                                            std::size_t limit) const {
    if (!is_plain(name)) return std::unexpected(FsutilError::from_errno(EINVAL, at(name)));
    Fd fd(::openat(fd_, c_name(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // A link at the name answers ELOOP to O_NOFOLLOW: there is no regular file to read.
        if (errno == ELOOP) return std::optional<FileContent>{};
        return std::unexpected(FsutilError::from_errno(errno, at(name)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(FsutilError::from_errno(errno, at(name)));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return std::optional<FileContent>{};
    FileContent content{FileId{st.st_dev, st.st_ino}, {}};
    content.bytes.resize(limit + 1);
    std::size_t have = 0;
    // Read to the end rather than trust the size: a file still growing must not compare as whole.
    while (have < content.bytes.size()) {
        const ssize_t n = ::read(fd.get(), content.bytes.data() + have, content.bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FsutilError::from_errno(errno, at(name)));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > limit) return std::optional<FileContent>{};
    content.bytes.resize(have);
    return content;
}

std::expected<void, FsutilError> Folder::rename_no_replace(std::string_view from, std::string_view to,
                                                           const WriteOps& ops) const {
    if (!is_plain(from) || !is_plain(to)) return std::unexpected(FsutilError::from_errno(EINVAL, at(to)));
    if (const int err = detail::rename_no_replace_at(ops, fd_, c_name(from), fd_, c_name(to), nullptr)) {
        return std::unexpected(FsutilError::from_errno(err, at(to)));
    }
    return {};
}

std::expected<void, FsutilError> Folder::remove(std::string_view name) const {
    if (!is_plain(name)) return std::unexpected(FsutilError::from_errno(EINVAL, at(name)));
    if (::unlinkat(fd_, c_name(name).c_str(), 0) != 0) return std::unexpected(FsutilError::from_errno(errno, at(name)));
    return {};
}

std::expected<std::vector<std::string>, FsutilError> Folder::names() const {
    // fdopendir takes the descriptor it is given; a duplicate keeps this folder's own open.
    const int dup = ::openat(fd_, ".", kDirFlags);
    if (dup < 0) return std::unexpected(FsutilError::from_errno(errno, path_));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dup), &::closedir);
    if (!dir) {
        const int err = errno;
        ::close(dup);
        return std::unexpected(FsutilError::from_errno(err, path_));
    }
    std::vector<std::string> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0) return std::unexpected(FsutilError::from_errno(errno, path_));
            break;
        }
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") out.emplace_back(n);
    }
    return out;
}

std::expected<void, FsutilError> Folder::sync() const {
    if (const int err = posix::sync_directory(fd_)) return std::unexpected(FsutilError::from_errno(err, path_));
    return {};
}

}  // namespace proxy_core::fsutil
