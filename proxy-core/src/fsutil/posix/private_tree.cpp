// Private data folder, POSIX form: a walk through descriptors. The data folder is opened following
// a link (IT may have moved it to another disk and left a link at its old place), everything below
// it without: each folder is opened beneath the one before with O_NOFOLLOW, so a folder swapped for
// a link during the walk is refused rather than followed, and every mode change names its entry
// with AT_SYMLINK_NOFOLLOW, so it never reaches what a link points to.
#include "proxy_core/fsutil/private_tree.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil/posix/posix.hpp"

namespace proxy_core::fsutil {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kOthers = S_IRWXG | S_IRWXO;
// Deeper folders are no layout of the program's; they count as not tightened.
constexpr int kMaxDepth = 64;

// 1 when the entry was tightened, 0 when it was private already, a link or gone; else the errno.
std::expected<int, int> tighten_at(int dir_fd, const char* name) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return 0;
        return std::unexpected(errno);
    }
    if (S_ISLNK(st.st_mode) || (st.st_mode & kOthers) == 0) return 0;
    if (::fchmodat(dir_fd, name, st.st_mode & 07777 & ~kOthers, AT_SYMLINK_NOFOLLOW) != 0) {
        // A link put in its place since the look: not ours to change.
        if (errno == ENOENT || errno == EOPNOTSUPP) return 0;
        return std::unexpected(errno);
    }
    return 1;
}

// Tightens what lies in the folder `dir_fd` (which it takes over), its sub-folders first opened
// beneath it without following a link. A failed entry is counted and the walk goes on.
void tighten_below(int dir_fd, int depth, PrivateTreeOutcome& out) {
    DIR* listing = ::fdopendir(dir_fd);
    if (listing == nullptr) {
        ::close(dir_fd);
        ++out.skipped;
        return;
    }
    std::vector<std::string> folders;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) ++out.skipped;  // the rest of this folder cannot be read
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        auto done = tighten_at(::dirfd(listing), name.c_str());
        if (done) {
            out.tightened += static_cast<std::size_t>(*done);
        } else {
            ++out.skipped;
        }
        struct stat st {};
        if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            folders.push_back(name);
        }
    }
    for (const std::string& name : folders) {
        if (depth + 1 > kMaxDepth) {
            ++out.skipped;
            continue;
        }
        const int sub = ::openat(::dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            if (errno != ENOENT) ++out.skipped;
            continue;
        }
        tighten_below(sub, depth + 1, out);
    }
    ::closedir(listing);
}

}  // namespace

std::expected<void, FsutilError> make_private(const fs::path& path) {
    auto done = tighten_at(AT_FDCWD, path.c_str());
    if (!done) return std::unexpected(FsutilError::from_errno(done.error(), path));
    return {};
}

std::expected<PrivateTreeOutcome, FsutilError> make_private_tree(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(FsutilError::io(ec, dir));
    // The data folder itself, a link at its name followed: its target is the folder that holds the
    // data. Changed through the descriptor, so what is changed is what was opened.
    const int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return std::unexpected(FsutilError::from_errno(errno, dir));
    PrivateTreeOutcome out;
    struct stat st {};
    if (::fstat(top, &st) != 0) {
        const int err = errno;
        ::close(top);
        return std::unexpected(FsutilError::from_errno(err, dir));
    }
    if ((st.st_mode & kOthers) != 0) {
        if (::fchmod(top, st.st_mode & 07777 & ~kOthers) != 0) {
            const int err = errno;
            ::close(top);
            return std::unexpected(FsutilError::from_errno(err, dir));
        }
        ++out.tightened;
    }
    tighten_below(top, 0, out);
    return out;
}

}  // namespace proxy_core::fsutil
