// A reader's state, shared by the reader and the cache that keeps one across calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "proxy_core/queue/error.hpp"
#include "proxy_core/queue/reader.hpp"
#include "queue/counting.hpp"
#include "queue/impl.hpp"

namespace proxy_core::queue {

namespace detail {

// A failure that a new connection may not meet again: anything but a stored value of the wrong
// kind (read the same by every connection) and another connection's lock or an interruption.
inline bool is_connection_failure(const QueueError& error) {
    if (error.kind() != QueueError::Sqlite) return false;
    switch (error.sqlite_code() & 0xff) {
        case SQLITE_MISMATCH:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_INTERRUPT: return false;
        default: return true;
    }
}

}  // namespace detail

// Given once per reader (ChangeMark): a mark of a reader that was closed is never met again.
inline std::uint64_t next_reader_number() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct QueueReader::Impl {
    std::optional<detail::Connection> conn;
    std::uint64_t number = next_reader_number();
    bool keeps_counts = false;
    bool keeps_hours = false;
    // Set by a statement that failed in a way a new connection may not: a kept reader is then
    // opened anew.
    bool broken = false;

    template <typename T>
    std::expected<T, QueueError> noted(std::expected<T, QueueError> answer) {
        if (!answer && detail::is_connection_failure(answer.error())) broken = true;
        return answer;
    }
    std::expected<detail::Statement, QueueError> statement(std::string_view sql) { return noted(conn->cached(sql)); }

    // The schema's change counter: what the reader found out about the schema at its open holds
    // while it stays the same.
    std::int64_t cookie = 0;
    std::expected<std::int64_t, QueueError> schema_cookie() {
        auto stmt = statement("PRAGMA schema_version");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        return noted(detail::single_count(*stmt));
    }
};

}  // namespace proxy_core::queue
