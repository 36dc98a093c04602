// What the reader and the counters share: one count from a statement's first row, and a stored
// count as unsigned.
#pragma once

#include <cstdint>
#include <expected>

#include "proxy_core/queue/error.hpp"
#include "queue/impl.hpp"

namespace proxy_core::queue::detail {

inline std::expected<std::int64_t, QueueError> single_count(Statement& stmt) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(QueueError::sqlite(SQLITE_ERROR, "query returned no rows"));
    return column_int(stmt.raw(), 0);
}

inline std::uint64_t as_count(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

}  // namespace proxy_core::queue::detail
