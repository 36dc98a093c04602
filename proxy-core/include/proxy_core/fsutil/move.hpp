// Moving files without ever replacing one, also on shares and FAT media.
//
// rename_no_replace(from, to) moves a file and fails with EEXIST when `to` exists. The ways, each
// taken only where the one before is refused:
//   * renameat2 with RENAME_NOREPLACE (atomic);
//   * where the file system lacks that flag (NFS, FUSE and network mounts answer EINVAL or
//     ENOTSUP): link_no_replace, a hard link to the new name, which the kernel also refuses when
//     the name exists, then removal of the old name;
//   * where links are refused too (CIFS and FAT: EPERM, EOPNOTSUPP, ENOSYS, EMLINK): a check that
//     `to` is free and a plain rename right after, both under a lock that every such move of this
//     process into that folder takes. Nothing is ever seen at `to` but the whole file. Against this
//     process the refusal is whole; an entry another program creates at `to` in the instant between
//     the check and the rename would be replaced, which no way without links or the flag excludes;
//   * across file systems (EXDEV): for a regular file, an exclusive create of `to`, a copy of the
//     bytes and the last-write time, a flush of the copy and its folder, and only then the removal
//     of `from` (if its name still holds the file copied). A failure removes the copy again and
//     leaves `from` in place; links and other entries are not copied (EXDEV).
// `ops` is the test seam for the system calls (write_ops.hpp).
//
// move_to_free_name(from, dir) moves a file into `dir` under its own file name, or under the free
// variant that unique_path() gives when the name is taken, and returns where it went. When another
// file takes the chosen name between the check and the move, the move is refused and the next free
// variant is tried, so an existing file is never overwritten. On failure the file stays where it is.
// move_file_to_free_name() also tells which file left `from`: across file systems the file at the
// new name is a copy with an identity of its own, so a caller that checks what it moved compares
// `source`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/unique_path.hpp"
#include "proxy_core/fsutil/write_ops.hpp"

namespace proxy_core::fsutil {

std::expected<void, FsutilError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   const WriteOps& ops = system_write_ops());

// The link fallback of rename_no_replace(), on its own: link(), then unlink() of `from`; when the
// unlink fails the new link is removed again. Works on regular files and links, not on directories.
std::expected<void, FsutilError> link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// A file as it stood under a name (a link followed, as stat() does).
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // last-write time, nanoseconds since 1970
    bool regular = false;
};

struct MovedFile {
    std::filesystem::path path;  // where the file is now
    FileStamp source;            // what left the old name
};

// rename_no_replace() that also tells which file left `from` (as move_file_to_free_name does).
std::expected<FileStamp, FsutilError> rename_file_no_replace(const std::filesystem::path& from,
                                                             const std::filesystem::path& to,
                                                             const WriteOps& ops = system_write_ops());

std::expected<std::filesystem::path, FsutilError> move_to_free_name(const std::filesystem::path& from,
                                                                    const std::filesystem::path& dir,
                                                                    const FreeNameOptions& options = {});

std::expected<MovedFile, FsutilError> move_file_to_free_name(const std::filesystem::path& from,
                                                             const std::filesystem::path& dir,
                                                             const FreeNameOptions& options = {});

}  // namespace proxy_core::fsutil
