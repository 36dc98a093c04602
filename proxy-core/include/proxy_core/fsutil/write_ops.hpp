// The system calls through which fsutil fills a new file and puts a file at its name: the seam
// through which tests make a write fall short, a flush fail, or the file system refuse hard links,
// no-replace renames or a rename across file systems. Each answers like the system call (-1 and
// errno on failure).
#pragma once

#include <cstddef>
#include <functional>

namespace proxy_core::fsutil {

struct WriteOps {
    std::function<std::ptrdiff_t(int fd, const void* data, std::size_t size)> write;
    std::function<int(int fd)> fsync;
    // linkat(from_dir, from, to_dir, to, 0)
    std::function<int(int from_dir, const char* from, int to_dir, const char* to)> link;
    // renameat2(from_dir, from, to_dir, to, flags)
    std::function<int(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)> rename;
};
WriteOps system_write_ops();

}  // namespace proxy_core::fsutil
