// Whole-file replacement: a reader of `target` sees the old content or the new one, never a mix,
// and a crash at any moment leaves one of the two on disk.
//
// replace_file(target, temp_name, bytes):
//   1. writes `bytes` to temp_name in the target's directory (created or truncated, never following
//      a link planted there), with the permission bits `mode` less the umask for a new file;
//   2. flushes the file to disk (fsync) and closes it;
//   3. renames it over `target`, replacing an existing file;
//   4. flushes the directory (fsync), so the rename itself survives a crash.
// `temp_name` is a plain file name in the same directory (config.tmp for config.bin), not the
// target's own name. A failure before the rename leaves `target` unchanged and removes the
// temporary file. A failure of step 4 (the disk reported an error) comes back as an error although
// the new content is already in place; file systems that cannot flush a directory at all count
// as success.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "proxy_core/fsutil/error.hpp"

namespace proxy_core::fsutil {

std::expected<void, FsutilError> replace_file(const std::filesystem::path& target, std::string_view temp_name,
                                              std::string_view bytes, std::uint32_t mode = 0600);

}  // namespace proxy_core::fsutil
