// Last-write times of directory entries as the bundle reports them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace proxy_core::bundle::detail {

// The entry's last-write time from the listing, none when it cannot be read.
inline std::optional<std::chrono::system_clock::time_point> modified_time(
    const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    const auto written = entry.last_write_time(ec);
    if (ec) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
}

// Whole seconds since 1970, truncated toward zero: negative for earlier times.
inline std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace proxy_core::bundle::detail
