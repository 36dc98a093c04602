// One step of the queue's migrations that works on any open SQLite connection, not only on a Queue's:
// an open of an older file runs it, and its own test runs it on bare files with only the columns it
// touches. Nothing else calls it.
//
// Step 5: every object in a stored skipped-file list that lacks the key "retryable" gets
// "retryable": false (entries written before the flag existed count as not retryable); such a list
// is written back compactly, members in ascending byte order. Texts that are not JSON arrays, and
// lists without such an object, are left as they are. A table without the column is an SQLite
// error.
#pragma once

#include <expected>

#include "proxy_core/queue/error.hpp"

struct sqlite3;

namespace proxy_core::queue {

std::expected<void, QueueError> mark_skipped_files_not_retryable(sqlite3* db);

}  // namespace proxy_core::queue
