// Which file an object is, and how it was when it was looked at: device, inode, size and last-write
// time to the nanosecond. A file replaced through a rename has a new inode; one rewritten in place
// has a new time or size.
#pragma once

#include <cstdint>

namespace proxy_core::fsutil {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // last-write time, nanoseconds since 1970
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace proxy_core::fsutil
