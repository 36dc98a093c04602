// Removing an entry that lies beneath a directory, reached without following any link: how the
// spool's result folders and attachment copies are removed, where the paths come from stored text.
//
// remove_beneath(base, relative, mode):
//   * `base` is opened as a directory (following links in `base` itself: it is the program's own
//     configured folder). `relative` must consist of plain names only (no root, no "." or "..",
//     not empty), else EINVAL.
//   * Every component of `relative` but the last is opened beneath the one before with O_NOFOLLOW
//     and O_DIRECTORY: a symbolic link or a file in the middle fails (ENOTDIR) and nothing
//     is removed.
//   * The last component: RemoveMode::Entry removes a file or a link (the link, never its target);
//     a directory there fails with EISDIR. RemoveMode::Tree removes a real directory with
//     everything in it (links inside are removed as links, never followed), and a file or a link in
//     its place as Entry does.
//   * Absence of any component is ENOENT. The first failure ends the removal; what was removed by
//     then stays removed.
#pragma once

#include <expected>
#include <filesystem>

#include "proxy_core/fsutil/error.hpp"

namespace proxy_core::fsutil {

enum class RemoveMode { Entry, Tree };

std::expected<void, FsutilError> remove_beneath(const std::filesystem::path& base,
                                                const std::filesystem::path& relative, RemoveMode mode);

}  // namespace proxy_core::fsutil
