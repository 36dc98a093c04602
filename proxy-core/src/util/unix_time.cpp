/*
 * Converts system clock times to whole Unix seconds.
 */
#include "proxy_core/util/unix_time.hpp"

namespace proxy_core::util {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    // Times before 1970 become 0, unlike in Clock::unix_seconds(), which returns negative values.
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace proxy_core::util
