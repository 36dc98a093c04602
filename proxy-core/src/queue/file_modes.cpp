/*
 * Runs before SQLite opens the database, creates it if missing and narrows the rights of each of
 * the three files in turn, ending at the first error.
 */
#include "queue/file_modes.hpp"

#include <fstream>
#include <string>

#include "proxy_core/fsutil/private_tree.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/system_error.hpp"

namespace proxy_core::queue::detail {

namespace fs = std::filesystem;

std::expected<void, fsutil::FsutilError> prepare_private_files(const fs::path& db) {
    const std::string text = util::path_to_utf8(db);
    if (text.empty() || text == ":memory:" || text.starts_with("file:")) return {};
    std::error_code ec;
    // Looks at the name itself, so a dangling link counts as present and nothing is created
    // through it.
    if (fs::symlink_status(db, ec).type() == fs::file_type::not_found) {
        // Created empty, then made private before SQLite writes a byte into it.
        { std::ofstream create(db, std::ios::binary | std::ios::app); }
        fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        // A file the stream could not create is passed over here.
        if (ec && !util::is_not_found(ec)) return std::unexpected(fsutil::FsutilError::io(ec, db));
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path file = db;
        file += util::path_from_utf8(suffix);
        if (auto done = fsutil::make_private(file); !done) return std::unexpected(done.error());
    }
    return {};
}

}  // namespace proxy_core::queue::detail
