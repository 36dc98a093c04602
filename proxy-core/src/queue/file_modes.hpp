// The queue's database holds patient data: its file and SQLite's -wal and -shm beside it are the
// user's alone (0600).
//
// SQLite creates a new database file with 0644 less the umask, and the -wal and -shm files with the
// mode of the database file. So a missing database file is created empty with 0600 before SQLite
// opens it (SQLite takes an empty file as a new database), and the three files of an older build
// lose group's and others' rights. Paths that name no file on disk (":memory:", "file:" URIs, the
// empty temporary database) are left alone.
#pragma once

#include <expected>
#include <filesystem>

#include "proxy_core/fsutil/error.hpp"

namespace proxy_core::queue::detail {

std::expected<void, fsutil::FsutilError> prepare_private_files(const std::filesystem::path& db);

}  // namespace proxy_core::queue::detail
