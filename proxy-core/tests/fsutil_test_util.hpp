// Test helpers shared by the suites of fsutil and of the modules that use it.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>

#include "proxy_core/fsutil/write_ops.hpp"
#include "proxy_core/util/clock.hpp"

namespace fsutil_test {

// What a share, a FAT medium or another disk refuses, made through the seam of the system calls.
struct Refusals {
    bool noreplace = false;  // renameat2's RENAME_NOREPLACE: EINVAL
    bool link = false;       // link(): EPERM
    bool other_fs = false;   // the target on another file system: any rename or link gives EXDEV
};

inline proxy_core::fsutil::WriteOps refusing(Refusals r) {
    proxy_core::fsutil::WriteOps ops = proxy_core::fsutil::system_write_ops();
    const proxy_core::fsutil::WriteOps sys = ops;
    ops.rename = [r, sys](int fd, const char* from, int to_fd, const char* to, unsigned flags) {
        if (r.other_fs || (r.noreplace && flags != 0)) {
            errno = r.other_fs ? EXDEV : EINVAL;
            return -1;
        }
        return sys.rename(fd, from, to_fd, to, flags);
    };
    ops.link = [r, sys](int fd, const char* from, int to_fd, const char* to) {
        if (r.other_fs || r.link) {
            errno = r.other_fs ? EXDEV : EPERM;
            return -1;
        }
        return sys.link(fd, from, to_fd, to);
    };
    return ops;
}

inline constexpr std::uint64_t kMillis = 1700000000123;

// A wall time that stands still at `ms`; counts how often it is read.
class FixedClock final : public proxy_core::util::Clock {
public:
    explicit FixedClock(std::uint64_t ms = kMillis) : wall_(std::chrono::milliseconds(static_cast<std::int64_t>(ms))) {}
    WallTime wall() const override {
        ++reads;
        return wall_;
    }
    Instant monotonic() const override { return {}; }
    Duration real_wait(Instant) const override { return {}; }
    proxy_core::util::ClockSubscription on_change(std::function<void()>) const override { return {}; }

    mutable std::atomic<int> reads{0};

private:
    WallTime wall_;
};

inline const proxy_core::util::Clock* fixed_clock() {
    static const FixedClock clock;
    return &clock;
}

}  // namespace fsutil_test
