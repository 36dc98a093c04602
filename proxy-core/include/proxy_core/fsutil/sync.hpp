// Making a folder's entries durable: sync_directory(dir) flushes the names in `dir` (a file just
// created, renamed or linked there) to disk, so that they survive a crash. File systems that cannot
// flush a directory (shares, FAT media) count as flushed. Failures are an Error::Kind::Io with the
// path: the folder's open, or the flush itself.
#pragma once

#include <expected>
#include <filesystem>

#include "proxy_core/fsutil/error.hpp"

namespace proxy_core::fsutil {

std::expected<void, FsutilError> sync_directory(const std::filesystem::path& dir);

}  // namespace proxy_core::fsutil
