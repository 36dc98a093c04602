// Working inside one folder without ever leaving it, for files placed under names that come from
// outside (the cloud, a device's settings).
//
// Folder::open(dir) opens the folder itself; links in `dir`'s own path are followed, since whoever
// configured it chose that place.
//
// Folder::open_beneath(components) opens a sub-folder reached through plain names (not empty, not
// "." or "..", no "/" and no NUL). No link is followed on the way, so the walk cannot leave the
// folder. The kernel resolves the whole path in one call where it can (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); kernels without that call (ENOSYS) and sandboxes that
// refuse it (EPERM) get a walk that opens one component at a time with O_NOFOLLOW | O_DIRECTORY.
// Both report a link on the way as ELOOP and a component that is no folder as ENOTDIR.
//
// Every other operation takes one plain entry name of the folder and never follows a link there:
//   create_whole(name, temp, bytes): the new file appears whole or not at all. The bytes go to a new
//     file `temp` (created exclusively), which is flushed (fsync) and then moved onto `name` the
//     way rename_no_replace below moves a file, which never replaces: an existing entry of any
//     kind at `name` fails with EEXIST and stays as it was. The folder is flushed, so the new name
//     survives a crash. A failure removes what was made; a failed flush of the folder removes the
//     new name again (checked by its inode). Also where the file system refuses hard links and
//     no-replace renames (shares and FAT media) a reader of the folder sees the complete file at
//     `name` or none, never an empty or half-written one.
//   write_whole(temp, bytes) and publish(temp, name): the same in two steps, for a caller that must
//     note elsewhere that the file lies whole under `temp` before it may appear at `name`.
//     write_whole creates `temp` exclusively, fills and flushes it and flushes the folder, so the
//     whole file survives a crash under `temp` (a failure removes it). publish moves the regular
//     file `temp` onto `name` as create_whole does (EEXIST, and `temp` untouched, when `name` is
//     taken) and flushes the folder; when that flush fails the file goes back to `temp`. A failed
//     publish never removes `temp`: what becomes of it is the caller's decision.
//   entry(name): what lies at the name (a link is reported as a link), or nothing.
//   read_regular(name, limit): the content of a regular file of at most `limit` bytes; nothing for
//     an entry that is no regular file or is larger (opened non-blocking, so a FIFO cannot hang).
//   rename_no_replace(from, to): within the folder; EEXIST when `to` exists. renameat2 with
//     RENAME_NOREPLACE; where the file system lacks the flag, a link and the removal of `from`;
//     where it refuses links too, a check that `to` is free and a plain rename, under a lock that
//     every such move of this process into the folder takes (see fsutil/posix/no_replace.hpp).
//     The file keeps its inode on every way and is never seen at `to` but whole. The guarantee
//     against replacing is whole on the first two ways; on the third it holds against this
//     process, while an entry that another program creates at `to` in the instant between the
//     check and the rename would be replaced.
//   remove(name), names() (every entry but "." and ".."), sync().
// A name that is not plain fails with EINVAL before any system call.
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
    static std::expected<Folder, Error> open(const std::filesystem::path& dir);

    std::expected<Folder, Error> open_beneath(std::span<const std::string> components,
                                              Resolve resolve = Resolve::Kernel) const;

    std::expected<FileId, Error> create_whole(std::string_view name, std::string_view temp, std::string_view bytes,
                                              const WriteOps& ops = system_write_ops()) const;
    std::expected<FileId, Error> write_whole(std::string_view temp, std::string_view bytes,
                                             const WriteOps& ops = system_write_ops()) const;
    std::expected<void, Error> publish(std::string_view temp, std::string_view name,
                                       const WriteOps& ops = system_write_ops()) const;
    std::expected<std::optional<EntryInfo>, Error> entry(std::string_view name) const;
    std::expected<std::optional<FileContent>, Error> read_regular(std::string_view name, std::size_t limit) const;
    std::expected<void, Error> rename_no_replace(std::string_view from, std::string_view to,
                                                 const WriteOps& ops = system_write_ops()) const;
    std::expected<void, Error> remove(std::string_view name) const;
    std::expected<std::vector<std::string>, Error> names() const;
    std::expected<void, Error> sync() const;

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
