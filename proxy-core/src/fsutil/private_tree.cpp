#include "proxy_core/fsutil/private_tree.hpp"

#include "proxy_core/util/system_error.hpp"

namespace proxy_core::fsutil {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kOthers = fs::perms::group_all | fs::perms::others_all;

// 1 when the entry was tightened, 0 when it was private already or is a link or gone.
std::expected<int, std::error_code> tighten(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return util::is_not_found(ec) ? std::expected<int, std::error_code>(0) : std::unexpected(ec);
    if (fs::is_symlink(status) || (status.permissions() & kOthers) == fs::perms::none) return 0;
    fs::permissions(path, kOthers, fs::perm_options::remove, ec);
    if (ec) return util::is_not_found(ec) ? std::expected<int, std::error_code>(0) : std::unexpected(ec);
    return 1;
}

}  // namespace

std::expected<void, Error> make_private(const fs::path& path) {
    auto done = tighten(path);
    if (!done) return std::unexpected(Error::io(done.error(), path));
    return {};
}

std::expected<PrivateTreeOutcome, Error> make_private_tree(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::io(ec, dir));
    PrivateTreeOutcome out;
    auto top = tighten(dir);
    if (!top) return std::unexpected(Error::io(top.error(), dir));
    out.tightened += static_cast<std::size_t>(*top);

    // The walk does not follow links (the iterator's default), so it stays inside `dir`.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return std::unexpected(Error::io(ec, dir));
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {  // a folder that cannot be read further: what is left of the walk is skipped
            ++out.skipped;
            break;
        }
        auto done = tighten(it->path());
        if (done) {
            out.tightened += static_cast<std::size_t>(*done);
        } else {
            ++out.skipped;
        }
    }
    return out;
}

}  // namespace proxy_core::fsutil
