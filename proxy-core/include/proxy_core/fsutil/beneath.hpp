// Working inside one folder without ever leaving it, for files placed under names that come from
// outside (the cloud, a device's settings). The folder itself is opened by its path (links there
// are followed: whoever configured it chose that place); everything beneath it is reached through
// plain names (not empty, not "." or "..", no separator, no NUL; anything else fails with EINVAL
// before the system is asked), and no link on the way or at an entry is ever followed: a link on
// the way fails with ELOOP, a component that is no folder with ENOTDIR, and an entry that is a
// link is reported as one.
//
// A file put at a name here (made, published or moved) appears there whole or not at all, also on
// shares and FAT media, and a file made here survives a crash once the call succeeded. Nothing
// here replaces an entry of any kind (EEXIST); where the file system has neither a rename that
// refuses to replace nor links, that holds against this process's own moves only (see the .cpp).
// A failure removes what the call made, except that a failed `publish` leaves `temp` to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/write_ops.hpp"

namespace proxy_core::fsutil {

// Which file a name stood for (64 bits each: Windows' file index does not fit its ino_t).
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

struct EntryInfo {
    enum Type { Regular, Directory, Link, Other };
    Type type = Other;
    FileId id;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // last-write time, nanoseconds since 1970
};

struct FileContent {
    FileId id;
    std::string bytes;
};

// How open_beneath resolves; tests pin the walk so that both ways are covered on any kernel.
enum class Resolve { Kernel, Walk };

class Folder {
public:
    static std::expected<Folder, FsutilError> open(const std::filesystem::path& dir);

    std::expected<Folder, FsutilError> open_beneath(std::span<const std::string> components,
                                                    Resolve resolve = Resolve::Kernel) const;

    // A new file `name` with `bytes`, written under the fresh name `temp` first.
    std::expected<FileId, FsutilError> create_whole(std::string_view name, std::string_view temp,
                                                    std::string_view bytes,
                                                    const WriteOps& ops = system_write_ops()) const;
    // The same in two steps, for a caller that must note elsewhere that the file lies whole under
    // `temp` (and survives a crash there) before it may appear at `name`.
    std::expected<FileId, FsutilError> write_whole(std::string_view temp, std::string_view bytes,
                                                   const WriteOps& ops = system_write_ops()) const;
    std::expected<void, FsutilError> publish(std::string_view temp, std::string_view name,
                                             const WriteOps& ops = system_write_ops()) const;
    // What lies at the name, or nothing.
    std::expected<std::optional<EntryInfo>, FsutilError> entry(std::string_view name) const;
    // A regular file of at most `limit` bytes; nothing for any other entry or a larger file. Never
    // blocks on a FIFO.
    std::expected<std::optional<FileContent>, FsutilError> read_regular(std::string_view name, std::size_t limit) const;
    // Within the folder; EEXIST when `to` exists. The file keeps its identity.
    std::expected<void, FsutilError> rename_no_replace(std::string_view from, std::string_view to,
                                                       const WriteOps& ops = system_write_ops()) const;
    std::expected<void, FsutilError> remove(std::string_view name) const;
    // Every entry but "." and "..".
    std::expected<std::vector<std::string>, FsutilError> names() const;
    std::expected<void, FsutilError> sync() const;

    // The folder as it was named when opened (for messages); sub-folders add their components.
    const std::filesystem::path& path() const { return path_; }

    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

private:
    Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    std::filesystem::path at(std::string_view name) const;

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace proxy_core::fsutil
