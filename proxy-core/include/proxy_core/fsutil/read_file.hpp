// Reading a whole stored file (config.bin, a device's result file) into memory.
//
// read_regular_file(path, max_bytes) opens `path` read-only without following a link in its last
// component and without blocking (a FIFO opened for reading would wait for a writer for ever),
// checks on the open descriptor that it is a regular file, and reads it to its end. Failures, each
// an Error::Kind::Io with the path:
//   * the open's own error: ENOENT only when the name does not exist (also not as a dangling link),
//     ELOOP for a symbolic link in the last component (dangling or not), EACCES, ENOTDIR, ...;
//   * EISDIR for a directory, EINVAL for anything else that is not a regular file (FIFO, socket,
//     device);
//   * EFBIG when the file holds more than `max_bytes` (also when it grows past that while read);
//   * the read's error.
// The bytes are those read up to the end of the file at that moment.
//
// file_identity(path) tells whether the file under a name is still the one read before: the
// identity (see fsutil/file_identity.hpp) of the name itself (a link is not followed). None when
// nothing exists under the name; any other failure to look is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/file_identity.hpp"

namespace proxy_core::fsutil {

inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

std::expected<std::string, FsutilError> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes = kNoSizeLimit);

std::expected<std::optional<FileIdentity>, FsutilError> file_identity(const std::filesystem::path& path);

// read_regular_file, together with the identity of the very file that was read (taken on the open
// descriptor before reading, so a file replaced meanwhile cannot lend its identity to these bytes).
struct IdentifiedContents {
    std::string bytes;
    FileIdentity identity;
};
std::expected<IdentifiedContents, FsutilError> read_identified_file(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes = kNoSizeLimit);

// Whether an error of the read means that nothing exists under the name.
inline bool is_absent(const FsutilError& e) { return e.code() == std::errc::no_such_file_or_directory; }

}  // namespace proxy_core::fsutil
