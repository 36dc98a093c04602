/*
 * Moves a file to a new name and refuses a target that is found taken. The detail functions do the
 * work and answer 0 or an errno, which is turned here into an FsutilError. On top of that, callers
 * can get a stamp of the moved file, or have a free name searched for in a folder, with a new
 * choice whenever the chosen one turns out to be taken.
 */
#include "proxy_core/fsutil/move.hpp"
#include "proxy_core/util/system_error.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil/names.hpp"
#include "fsutil/posix/no_replace.hpp"

namespace proxy_core::fsutil {

namespace {

// A clash can only repeat while other writers keep taking the chosen names; give up after this
// many rather than loop for ever.
constexpr int kMaxClaimAttempts = 100;

// The modification time becomes one count of nanoseconds: 5 s and 20 ns give 5,000,000,020. The
// seconds are widened to 64 bits before the multiplication, so a narrower time_t cannot overflow
// in it.
FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     S_ISREG(st.st_mode)};
}

// `moved` may be null when no status is wanted. If the file was renamed but its status could not
// be read afterwards, `moved` is zeroed and the call still succeeds. Errors name `to`, even when
// the cause lies with `from`.
std::expected<void, FsutilError> rename_stamped(const std::filesystem::path& from, const std::filesystem::path& to,
                                                const WriteOps& ops, struct stat* moved) {
    if (const int err = detail::rename_no_replace_at(ops, AT_FDCWD, from.native(), AT_FDCWD, to.native(), moved)) {
        return std::unexpected(FsutilError::from_errno(err, to));
    }
    return {};
}

}  // namespace

// The file has both names for a moment: the link fails with EEXIST if `to` is taken, and is
// dropped again if the old name cannot be removed. There is no fallback to a copy, so a move
// across file systems fails with EXDEV.
std::expected<void, FsutilError> link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (const int err = detail::link_then_unlink(system_write_ops(), AT_FDCWD, from.native(), AT_FDCWD, to.native())) {
        return std::unexpected(FsutilError::from_errno(err, to));
    }
    return {};
}

std::expected<void, FsutilError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   const WriteOps& ops) {
    return rename_stamped(from, to, ops, nullptr);
}

// After a rename the stamp is read through the new name. After a copy across file systems it is
// that of the source, so its device and inode are not those of the copy.
std::expected<FileStamp, FsutilError> rename_file_no_replace(const std::filesystem::path& from,
                                                             const std::filesystem::path& to, const WriteOps& ops) {
    struct stat moved {};
    auto done = rename_stamped(from, to, ops, &moved);
    if (!done) return std::unexpected(done.error());
    return stamp_of(moved);
}

std::expected<MovedFile, FsutilError> move_file_to_free_name(const std::filesystem::path& from,
                                                             const std::filesystem::path& dir,
                                                             const FreeNameOptions& options) {
    const std::filesystem::path name = from.filename();
    if (!names::is_plain_file_name(name)) return std::unexpected(FsutilError::from_errno(EINVAL, from));
    for (int attempt = 0; attempt < kMaxClaimAttempts; ++attempt) {
        std::filesystem::path target = unique_path(dir, name, *options.clock);
        if (options.before_claim) options.before_claim(target);
        struct stat moved {};
        auto done = rename_stamped(from, target, options.ops, &moved);
        if (done) return MovedFile{std::move(target), stamp_of(moved)};
        // Only a taken name is worth another round; other errors, such as a missing source, end
        // the search at once.
        if (!util::is_exists(done.error().code())) return std::unexpected(done.error());
        // Someone took the name after the check: choose again.
    }
    return std::unexpected(FsutilError::from_errno(EEXIST, dir / name));
}

std::expected<std::filesystem::path, FsutilError> move_to_free_name(const std::filesystem::path& from,
                                                                    const std::filesystem::path& dir,
                                                                    const FreeNameOptions& options) {
    auto moved = move_file_to_free_name(from, dir, options);
    if (!moved) return std::unexpected(moved.error());
    // A member of a local is not moved implicitly on return, so std::move spares a copy of the
    // path.
    return std::move(moved->path);
}

}  // namespace proxy_core::fsutil
