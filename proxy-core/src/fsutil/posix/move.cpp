#include "proxy_core/fsutil/move.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "fsutil/names.hpp"

namespace proxy_core::fsutil {

namespace {

// A clash can only repeat while other writers keep taking the chosen names; give up after this
// many rather than loop for ever.
constexpr int kMaxClaimAttempts = 100;

bool lacks_noreplace(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

}  // namespace

std::expected<void, Error> link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(Error::from_errno(errno, to));
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        // Leave the file under its old name only, as if nothing had happened.
        ::unlink(to.c_str());
        return std::unexpected(Error::from_errno(err, from));
    }
    return {};
}

std::expected<void, Error> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    if (lacks_noreplace(err)) return link_no_replace(from, to);
    return std::unexpected(Error::from_errno(err, to));
}

std::expected<std::filesystem::path, Error> move_to_free_name(const std::filesystem::path& from,
                                                              const std::filesystem::path& dir,
                                                              const FreeNameOptions& options) {
    const std::filesystem::path name = from.filename();
    if (!names::is_plain_file_name(name)) return std::unexpected(Error::from_errno(EINVAL, from));
    for (int attempt = 0; attempt < kMaxClaimAttempts; ++attempt) {
        std::filesystem::path target = unique_path(dir, name, *options.clock);
        if (options.before_claim) options.before_claim(target);
        auto moved = rename_no_replace(from, target);
        if (moved) return target;
        if (moved.error().code() != std::errc::file_exists) return std::unexpected(moved.error());
        // Someone took the name after the check: choose again.
    }
    return std::unexpected(Error::from_errno(EEXIST, dir / name));
}

}  // namespace proxy_core::fsutil
