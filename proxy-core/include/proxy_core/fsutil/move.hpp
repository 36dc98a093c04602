// Moving files without ever replacing one.
//
// rename_no_replace(from, to) renames atomically and fails with EEXIST when `to` exists. It uses
// renameat2 with RENAME_NOREPLACE; on file systems that lack that flag (NFS, some FUSE and network
// mounts answer EINVAL or ENOTSUP) it falls back to link_no_replace: a hard link to the new name,
// which the kernel also refuses when the name exists, then removal of the old name. Both fail with
// EXDEV across file systems; nothing copies in that case.
//
// move_to_free_name(from, dir) moves a file into `dir` under its own file name, or under the free
// variant that unique_path() gives when the name is taken, and returns where it went. When another
// file takes the chosen name between the check and the move, the move is refused and the next free
// variant is tried, so an existing file is never overwritten. On failure the file stays where it is.
#pragma once

#include <expected>
#include <filesystem>

#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/unique_path.hpp"

namespace proxy_core::fsutil {

std::expected<void, Error> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The fallback of rename_no_replace(), on its own: link(), then unlink() of `from`; when the unlink
// fails the new link is removed again. Works on regular files and links, not on directories.
std::expected<void, Error> link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

std::expected<std::filesystem::path, Error> move_to_free_name(const std::filesystem::path& from,
                                                              const std::filesystem::path& dir,
                                                              const FreeNameOptions& options = {});

}  // namespace proxy_core::fsutil
