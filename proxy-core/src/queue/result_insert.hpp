// Storing a new result row, shared by insert_result and by book_status, which stores a result in
// the same transaction as its job's status.
#pragma once

#include <expected>

#include "proxy_core/queue/error.hpp"
#include "proxy_core/queue/queue.hpp"
#include "queue/sqlite.hpp"

namespace proxy_core::queue::detail {

// INSERT OR IGNORE of the row, match state `pending`, no upload time; the caller holds the lock.
std::expected<void, QueueError> insert_result_row(Connection& conn, const NewResult& result);

}  // namespace proxy_core::queue::detail
