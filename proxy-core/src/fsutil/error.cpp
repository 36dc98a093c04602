/*
 * Builds the file errors of this module through named factories and turns them into the German
 * text shown to users. The kind decides which stored parts the text uses: the system's error text,
 * the setting's key or the path.
 */
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/util/system_error.hpp"

#include "proxy_core/util/utf8.hpp"
#include "util/quoted.hpp"
#include "proxy_core/util/path_text.hpp"

namespace proxy_core::fsutil {

FsutilError FsutilError::io(std::error_code code, std::filesystem::path path) {
    return {Kind::Io, code, std::move(path), {}};
}
FsutilError FsutilError::from_errno(int err, std::filesystem::path path) {
    return io(util::errno_code(err), std::move(path));
}
FsutilError FsutilError::spool_directory(std::error_code code, std::filesystem::path path) {
    return {Kind::SpoolDirectory, code, std::move(path), {}};
}
FsutilError FsutilError::spool_copy(std::error_code code, std::filesystem::path path) {
    return {Kind::SpoolCopy, code, std::move(path), {}};
}
// The key names the setting that holds the folder, and leads the text so that the reader knows
// which entry to correct.
FsutilError FsutilError::directory_missing(std::string setting_key, std::filesystem::path dir, std::error_code code) {
    return {Kind::DirectoryMissing, code, std::move(dir), std::move(setting_key)};
}
FsutilError FsutilError::directory_not_writable(std::string setting_key, std::filesystem::path dir,
                                                std::error_code code) {
    return {Kind::DirectoryNotWritable, code, std::move(dir), std::move(setting_key)};
}

std::string FsutilError::display() const {
    switch (kind_) {
        case Kind::Io: return system_text();
        case Kind::SpoolDirectory:
            return fmt::format("Spool-Verzeichnis konnte nicht angelegt werden: {}", system_text());
        case Kind::SpoolCopy: return fmt::format("Anhang konnte nicht gespooled werden: {}", system_text());
        // Here the path is shown and the error code left out; for a folder that is not writable it
        // is the other way round.
        case Kind::DirectoryMissing:
            return fmt::format("{}: Verzeichnis existiert nicht: {}", setting_key_, quoted_path(path_));
        case Kind::DirectoryNotWritable:
            return fmt::format("{}: Verzeichnis nicht schreibbar: {}", setting_key_, system_text());
    }
    // Reached only by a kind outside the enumerators; the switch has no default.
    return system_text();
}

bool is_out_of_room(const std::error_code& code) { return util::is_no_space(code); }
bool is_held(const std::error_code& code) { return util::is_in_use(code); }

// A POSIX file name may hold bytes that are not UTF-8, so the text is made valid before it is
// quoted for a message. The result is for display and may no longer name the file exactly.
std::string quoted_path(const std::filesystem::path& path) {
    return util::quoted(util::to_valid_utf8(util::path_to_utf8(path)));
}

}  // namespace proxy_core::fsutil
