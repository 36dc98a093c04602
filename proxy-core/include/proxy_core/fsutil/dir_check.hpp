// The check made before a device's export or import folder is saved: the folder must exist and a
// file must be creatable in it.
//
// check_dir_writable(setting_key, dir):
//   1. When the folder's metadata cannot be read (missing, not reachable, a NUL byte in the path):
//      "{key}: Verzeichnis existiert nicht: {quoted path}" (Error::Kind::DirectoryMissing).
//   2. Creates the empty probe file ".proxy_write_check_{uuid}" (a fresh version-4 UUID) in it;
//      when that fails (read-only folder, a file instead of a folder, no space):
//      "{key}: Verzeichnis nicht schreibbar: {system text}" (DirectoryNotWritable).
//   3. Removes the probe again; a failure to remove it is ignored.
// For a process with the right to write anywhere (root), only the file system itself (read-only
// mounts, a file in place of the folder) can make step 2 fail.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "proxy_core/fsutil/error.hpp"

namespace proxy_core::fsutil {

inline constexpr std::string_view kWriteProbePrefix = ".proxy_write_check_";

std::expected<void, FsutilError> check_dir_writable(std::string_view setting_key, const std::filesystem::path& dir);

}  // namespace proxy_core::fsutil
