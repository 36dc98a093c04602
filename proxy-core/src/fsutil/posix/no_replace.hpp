// Putting a file at a name without ever replacing another, on any file system a device folder may
// live on. Shares (SMB/CIFS) and FAT media refuse hard links and often the no-replace flag of
// renameat2, and a folder on another disk refuses any rename (EXDEV); each fast path here has a
// fallback that keeps its guarantees: no existing file replaced (where neither links nor the flag
// exist, only as narrowly as a check right before the rename allows, see 3. below), nothing lost,
// nothing written outside the folders named, and a file seen at its new name only whole (except a
// copy across file systems, which is written at its name).
//
// Names are taken relative to the directory descriptors (AT_FDCWD for plain paths); the last
// component is never followed.
#pragma once

#include <cstddef>
#include <string>

#include <sys/stat.h>

#include "proxy_core/fsutil/write_ops.hpp"

namespace proxy_core::fsutil::detail {

// Whether a link() failed because the file system has no hard links (CIFS and FAT answer EPERM;
// others EOPNOTSUPP, ENOSYS) or the file cannot take one more (EMLINK), rather than because of the
// names involved.
bool refuses_link(int err);

// 0 or the errno of the first failing write; a write that takes nothing counts as a full disk.
int write_all(const WriteOps& ops, int fd, const char* data, std::size_t size);

// Removes `name` beneath `dir` only while it still is the file `st` describes.
void remove_if_same(int dir, const std::string& name, const struct stat& st);

// link(), then unlink() of `from`; when the unlink fails the new link is removed again. 0 or errno.
int link_then_unlink(const WriteOps& ops, int from_dir, const std::string& from, int to_dir, const std::string& to);

// Renames `from` to `to`, failing with EEXIST when `to` exists, in this order of means:
//   1. renameat2 with RENAME_NOREPLACE;
//   2. where the flag is unknown: link_then_unlink (the kernel refuses a link onto an existing name);
//   3. where links are refused too: a check that `to` is free and a plain rename, under a lock
//      that every such move of this process into that folder takes. The file appears at `to` whole
//      and only by the rename; an entry that another program creates at `to` between the check and
//      the rename is replaced (see check_then_rename);
//   4. across file systems (EXDEV at any step): copy_then_remove, for regular files only.
// 0 or errno. On success `moved` (when given) gets the status of the file that left `from`,
// following a link as stat() does; for a copy, the source's.
int rename_no_replace_at(const WriteOps& ops, int from_dir, const std::string& from, int to_dir, const std::string& to,
                         struct stat* moved);

}  // namespace proxy_core::fsutil::detail
