// The program's data directory holds patient data (the queue, spool copies, archived requests, logs):
// it and everything in it belong to the user alone.
//
// make_private(path) takes group's and others' rights from one folder or file, not following a
// link (a link's own mode means nothing, and its target is not ours to change). Nothing is ever
// granted; a missing path is no failure.
//
// make_private_tree(dir) creates `dir` when it is missing, with its ancestors (those keep the
// system's default mode: they are the user's own places, such as ~/.local/share), and takes group's
// and others' rights from `dir` and from every folder and file beneath it, so that what an older
// build left readable is the user's alone too. A link at `dir` itself is followed once: the folder
// it leads to is the data folder (IT moved it to another disk). Links beneath it are neither
// followed nor changed, and no mode change follows a link put in an entry's place meanwhile. It
// fails only when `dir` cannot be created or made private; an entry beneath that cannot be read or
// changed is counted in `skipped` and the walk goes on with the others (such entries are
// unreachable for others behind the private `dir` all the same).
//
// Windows keeps no mode bits: the folders the program makes get an access list for the user alone
// (make_private_dir), and the data folder lies in the user's profile; there both only create what
// is missing and change nothing.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>

#include "proxy_core/fsutil/error.hpp"

namespace proxy_core::fsutil {

std::expected<void, FsutilError> make_private(const std::filesystem::path& path);

struct PrivateTreeOutcome {
    std::size_t tightened = 0;  // entries whose group or others' rights were taken
    std::size_t skipped = 0;    // entries that could not be read or changed
};
std::expected<PrivateTreeOutcome, FsutilError> make_private_tree(const std::filesystem::path& dir);

}  // namespace proxy_core::fsutil
