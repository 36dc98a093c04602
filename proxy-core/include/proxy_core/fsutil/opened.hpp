// Acting on the very file or folder that was checked, not on whatever its name means a moment later.
//
// Opened::file(path) opens `path` for reading without following a link in its last component (a
// link there fails with ELOOP) and without waiting (a FIFO opened for reading would wait for a
// writer for ever). Opened::folder(path) holds a folder without reading it (no read permission
// needed); links in its path are followed. Either fails with the system's error code, and takes the
// object's type and identity at once, so callers decide on the object, not on its name.
//
// location() is where the object really is now, as the kernel tells (none when it cannot);
// self_path() is a path that names the object itself for as long as it is held, so that a
// path-based operation (a copy, a move of an entry of a held folder) reaches it even after a folder
// on the way was swapped for a link.
//
// real_path(path) is the full path of what `path` names, links followed, as the platform tells it
// for the opened object (on Windows its final path, also for a share or a mapped drive, where the
// standard library's canonical() fails); the system's error when it cannot be opened.
//
// remove_file(path) removes a name that is not a folder (a link as the link; on Windows a read-only
// file as well, as POSIX removes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "proxy_core/fsutil/entry.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/file_identity.hpp"

namespace proxy_core::fsutil {

class Opened {
public:
    static std::expected<Opened, std::error_code> file(const std::filesystem::path& path);
    static std::expected<Opened, std::error_code> folder(const std::filesystem::path& path);

    Opened(Opened&& other) noexcept;
    Opened& operator=(Opened&& other) noexcept;
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened();

    // Regular, Directory or Other, as the object was when opened.
    EntryType type() const { return type_; }
    const FileIdentity& identity() const { return identity_; }

    // Up to `size` bytes from the current position; 0 at the end. Interrupted reads are retried.
    std::expected<std::size_t, std::error_code> read(char* data, std::size_t size);

    std::optional<std::filesystem::path> location() const;
    std::filesystem::path self_path() const;

private:
    Opened(int fd, EntryType type, FileIdentity identity) : fd_(fd), type_(type), identity_(identity) {}
    static std::expected<Opened, std::error_code> open_with(const std::filesystem::path& path, int flags);

    int fd_ = -1;
    EntryType type_ = EntryType::Other;
    FileIdentity identity_;
};

std::expected<std::filesystem::path, std::error_code> real_path(const std::filesystem::path& path);

std::expected<void, FsutilError> remove_file(const std::filesystem::path& path);

}  // namespace proxy_core::fsutil
