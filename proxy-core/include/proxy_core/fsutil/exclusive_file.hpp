// Creating files that never replace one: the spool copies of result attachments and the archived
// request files.
//
// Both operations create the target with O_CREAT | O_EXCL at dir/name, or at the free variant that
// unique_path() gives when the name is taken (also when the name was free at the check and another
// file took it before the create: the create is refused and the next variant is tried). The data is
// written and flushed to disk (fsync) before the path is returned. When writing fails, the partly
// written target is removed again, so no file with a cut-off content is left under a valid name.
//
// copy_to_free_name copies the bytes of `source` (following a link) and gives the copy the
// source's permission bits (less the umask); a source that is a directory fails with EISDIR.
// write_to_free_name writes the given bytes into a new file with the permissions 0644 less the
// umask.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/unique_path.hpp"

namespace proxy_core::fsutil {

std::expected<std::filesystem::path, FsutilError> copy_to_free_name(const std::filesystem::path& source,
                                                                    const std::filesystem::path& dir,
                                                                    const std::filesystem::path& name,
                                                                    const FreeNameOptions& options = {});

std::expected<std::filesystem::path, FsutilError> write_to_free_name(const std::filesystem::path& dir,
                                                                     const std::filesystem::path& name,
                                                                     std::string_view bytes,
                                                                     const FreeNameOptions& options = {});

}  // namespace proxy_core::fsutil
