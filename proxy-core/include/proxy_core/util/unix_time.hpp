// The system time as the program stores it: whole Unix seconds (UTC) in a signed 64-bit integer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace proxy_core::util {

// Whole seconds since 1970-01-01 00:00:00 UTC of `t`, rounded down; 0 for any instant before that.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// The current system time as unix_seconds(); cannot fail.
std::int64_t unix_now();

// The seam through which code that needs "now" takes it, so tests can set the time.
using UnixClock = std::function<std::int64_t()>;
inline UnixClock system_unix_clock() { return [] { return unix_now(); }; }

}  // namespace proxy_core::util
