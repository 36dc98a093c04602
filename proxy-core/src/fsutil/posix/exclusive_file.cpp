/*
 * Puts a copy of a file, or bytes from memory, into a folder under a name that was free, without
 * replacing an existing entry. Both public functions hand a fill callback to one helper, which
 * chooses a name, creates it, fills it, flushes it and closes it. Choosing the name is only a
 * guess: the exclusive open decides, and losing the name to another writer starts a new round.
 */
#include "proxy_core/fsutil/exclusive_file.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil/names.hpp"
#include "fsutil/posix/posix.hpp"

namespace proxy_core::fsutil {

namespace {

constexpr int kMaxClaimAttempts = 100;

// Creates a new file at dir/name or its first free variant and fills it through `fill(fd)`, which
// answers 0 or an errno. A file that could not be filled completely is removed again.
template <typename Fill>
std::expected<std::filesystem::path, FsutilError> create_at_free_name(const std::filesystem::path& dir,
                                                                      const std::filesystem::path& name, mode_t mode,
                                                                      const FreeNameOptions& options, Fill&& fill) {
    if (!names::is_plain_file_name(name)) return std::unexpected(FsutilError::from_errno(EINVAL, dir / name));
    for (int attempt = 0; attempt < kMaxClaimAttempts; ++attempt) {
        std::filesystem::path target = unique_path(dir, name, *options.clock);
        // Runs in the gap between choosing the name and claiming it, so an entry the hook creates
        // there makes the open below fail with EEXIST.
        if (options.before_claim) options.before_claim(target);
        posix::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!fd.valid()) {
            if (errno == EEXIST) continue;  // taken after the check: choose again
            return std::unexpected(FsutilError::from_errno(errno, target));
        }
        // From here on the first error wins: fsync runs only after a complete fill, while close
        // runs in any case and its result counts only if nothing failed before. A fill that ends
        // with ENOSPC is thus reported as ENOSPC even if close fails too.
        int err = fill(fd.get());
        if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
        const int close_err = fd.close();
        if (err == 0) err = close_err;
        if (err != 0) {
            ::unlink(target.c_str());
            return std::unexpected(FsutilError::from_errno(err, target));
        }
        return target;
    }
    return std::unexpected(FsutilError::from_errno(EEXIST, dir / name));
}

}  // namespace

std::expected<std::filesystem::path, FsutilError> copy_to_free_name(const std::filesystem::path& source,
                                                                    const std::filesystem::path& dir,
                                                                    const std::filesystem::path& name,
                                                                    const FreeNameOptions& options) {
    // Type, mode and bytes are all taken from this one descriptor, so they belong to the same file
    // even if the path is renamed meanwhile.
    posix::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return std::unexpected(FsutilError::from_errno(errno, source));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(FsutilError::from_errno(errno, source));
    // Opening a directory read-only succeeds, so it is refused here, before a target is created.
    if (S_ISDIR(st.st_mode)) return std::unexpected(FsutilError::from_errno(EISDIR, source));

    // Only the permission bits are passed on: a source with mode 04755 gives 0755, which the umask
    // may narrow further.
    return create_at_free_name(dir, name, st.st_mode & 0777, options, [&](int out) {
        // The helper runs this at most once per call, after a name is claimed, so the source never
        // needs rewinding. A 100,000-byte file typically takes reads of 65,536 and 34,464 bytes,
        // then one of 0 that ends the loop.
        std::array<char, 64 * 1024> buffer{};
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return 0;
            if (int err = posix::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
                return err;
            }
        }
    });
}

std::expected<std::filesystem::path, FsutilError> write_to_free_name(const std::filesystem::path& dir,
                                                                     const std::filesystem::path& name,
                                                                     std::string_view bytes,
                                                                     const FreeNameOptions& options) {
    return create_at_free_name(dir, name, 0644, options, [&](int out) { return posix::write_all(out, bytes); });
}

}  // namespace proxy_core::fsutil
