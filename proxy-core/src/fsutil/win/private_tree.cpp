// Private data folder, Windows form. Windows keeps no mode bits: a folder the program makes gets an
// access list that grants the current user alone (make_private_dir), inherited by what is made in
// it, and the application data folder lies in the user's profile, which Windows keeps private to
// the user. So nothing is tightened here; the data folder is only created when it is missing.
#include "proxy_core/fsutil/private_tree.hpp"

namespace proxy_core::fsutil {

std::expected<void, FsutilError> make_private(const std::filesystem::path&) { return {}; }

std::expected<PrivateTreeOutcome, FsutilError> make_private_tree(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(FsutilError::io(ec, dir));
    return PrivateTreeOutcome{};
}

}  // namespace proxy_core::fsutil
