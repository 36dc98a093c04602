// What a name in a folder is, as the name itself (a symbolic link is not followed).
//
// entry_type(path) answers Absent only when nothing exists under the name (ENOENT, a dangling link
// is a Symlink); every other failure to look (EACCES, ENOTDIR, ELOOP in a middle component, ...)
// is an Error::Kind::Io with the path. Callers that decide on absence (start from defaults, nothing
// stored yet) must not take a failure to look for absence.
#pragma once

#include <expected>
#include <filesystem>

#include "proxy_core/fsutil/error.hpp"

namespace proxy_core::fsutil {

enum class EntryType { Absent, Regular, Directory, Symlink, Other };

std::expected<EntryType, FsutilError> entry_type(const std::filesystem::path& path);

}  // namespace proxy_core::fsutil
