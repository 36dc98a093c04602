#include "fsutil/posix/no_replace.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "fsutil/posix/posix.hpp"

namespace proxy_core::fsutil::detail {

namespace {

using posix::Fd;

bool lacks_noreplace(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

bool is_entry(int dir, const std::string& name, const struct stat& st) {
    struct stat now {};
    return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

// The folder part of `name` ("." for a bare name).
std::string parent_of(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
}

// The lock of the folder that holds `name` beneath `dir`: one of a fixed set, picked by the
// folder's identity, so moves into different folders (different devices' shares) rarely wait for
// each other. A folder that cannot be looked at shares the first lock; its move fails anyway.
std::mutex& folder_lock(int dir, const std::string& name) {
    static std::array<std::mutex, 32> locks;
    struct stat st {};
    std::size_t key = 0;
    if (::fstatat(dir, parent_of(name).c_str(), &st, 0) == 0) {
        key = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(st.st_ino) * 31 +
                                         static_cast<std::uint64_t>(st.st_dev));
    }
    return locks[key % locks.size()];
}

// Flushes the folder that holds `name`, so that a new or removed name survives a crash.
int sync_parent(int dir, const std::string& name) {
    Fd folder(::openat(dir, parent_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return errno;
    return posix::sync_directory(folder.get());
}

void status_of_moved(int dir, const std::string& name, struct stat* moved) {
    if (moved != nullptr && ::fstatat(dir, name.c_str(), moved, 0) != 0) *moved = {};
}

// After the old name was linked to the new one: the old name goes, or the new link does again.
int drop_old_name(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (::unlinkat(from_dir, from.c_str(), 0) == 0) return 0;
    const int err = errno;
    // Leave the file under its old name only, as if nothing had happened.
    ::unlinkat(to_dir, to.c_str(), 0);
    return err;
}

// Across file systems a file can only be copied. The copy is created exclusively (so nothing at
// `to` is replaced), written, flushed with its folder, and only then is the source removed, so a
// failure or a crash at any point leaves the source in place, at worst beside a whole copy.
int copy_then_remove(const WriteOps& ops, int from_dir, const std::string& from, int to_dir, const std::string& to,
                     struct stat* moved) {
    Fd in(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return errno == ELOOP ? EXDEV : errno;  // a link is not turned into a file
    struct stat source {};
    if (::fstat(in.get(), &source) != 0) return errno;
    if (!S_ISREG(source.st_mode)) return EXDEV;

    Fd out(::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, source.st_mode & 0777));
    if (!out.valid()) return errno;
    struct stat made {};
    if (::fstat(out.get(), &made) != 0) {
        const int err = errno;
        out.close();
        return err;
    }
    int err = 0;
    std::array<char, 64 * 1024> buffer{};
    while (err == 0) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        if (n == 0) break;
        err = write_all(ops, out.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    if (err == 0) {
        // The archive keeps the time the device wrote the file; a file system that cannot store
        // it still holds the bytes.
        const std::array<struct timespec, 2> times{source.st_atim, source.st_mtim};
        (void)::futimens(out.get(), times.data());
        if (ops.fsync(out.get()) != 0) err = errno;
    }
    const int close_err = out.close();
    if (err == 0) err = close_err;
    if (err == 0) err = sync_parent(to_dir, to);
    if (err != 0) {
        remove_if_same(to_dir, to, made);
        return err;
    }
    // Only the file that was copied leaves its name; one put there meanwhile is another file and
    // stays (the copy is whole, so nothing is lost either way).
    if (is_entry(from_dir, from, source)) {
        if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
            err = errno;
            remove_if_same(to_dir, to, made);
            return err;
        }
        (void)sync_parent(from_dir, from);  // the copy is safe already; a lost removal only repeats the move
    }
    if (moved != nullptr) *moved = source;
    return 0;
}

// Without hard links and without the no-replace flag, nothing in the file system itself refuses a
// rename onto a taken name. The name is therefore checked to be free, and the file is renamed onto
// it with one plain rename right after; the check and the rename hold a lock that every such move
// of this process into the same folder takes, so two of ours never both find a name free. The file
// is never seen at the new name but whole (no placeholder, no copy written in place), never exists
// twice or not at all, and keeps its inode. What no scheme without those calls can exclude: an
// entry that another program creates at the name in the instant between the check and the rename
// (one round trip on a share) is replaced. A device takes its request and removes it; it does not
// create one there.
int check_then_rename(const WriteOps& ops, int from_dir, const std::string& from, int to_dir, const std::string& to,
                      struct stat* moved) {
    struct stat source {};
    if (::fstatat(from_dir, from.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    const std::lock_guard lock(folder_lock(to_dir, to));
    struct stat there {};
    if (::fstatat(to_dir, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (ops.rename(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
        status_of_moved(to_dir, to, moved);
        return 0;
    }
    const int err = errno;
    if (err == EXDEV) return copy_then_remove(ops, from_dir, from, to_dir, to, moved);
    return err;
}

}  // namespace

bool refuses_link(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EMLINK;
}

int write_all(const WriteOps& ops, int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ops.write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

void remove_if_same(int dir, const std::string& name, const struct stat& st) {
    // A check, then the removal by name: POSIX has no removal of a given inode, so this is as close
    // to the real object as the system allows.
    if (is_entry(dir, name, st)) ::unlinkat(dir, name.c_str(), 0);
}

int link_then_unlink(const WriteOps& ops, int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (ops.link(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return errno;
    return drop_old_name(from_dir, from, to_dir, to);
}

int rename_no_replace_at(const WriteOps& ops, int from_dir, const std::string& from, int to_dir, const std::string& to,
                         struct stat* moved) {
    if (ops.rename(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) {
        status_of_moved(to_dir, to, moved);
        return 0;
    }
    int err = errno;
    if (err == EXDEV) return copy_then_remove(ops, from_dir, from, to_dir, to, moved);
    if (!lacks_noreplace(err)) return err;
    // A link is refused by the kernel when the name exists, as the flag would be.
    if (ops.link(from_dir, from.c_str(), to_dir, to.c_str()) == 0) {
        err = drop_old_name(from_dir, from, to_dir, to);
        if (err == 0) status_of_moved(to_dir, to, moved);
        return err;
    }
    err = errno;
    if (err == EXDEV) return copy_then_remove(ops, from_dir, from, to_dir, to, moved);
    if (refuses_link(err)) return check_then_rename(ops, from_dir, from, to_dir, to, moved);
    return err;
}

}  // namespace proxy_core::fsutil::detail
