// The Upload-Worker: carries one stored result as far as it can go, one call per result id.
//
// Contract:
// - A result is due when it has no upload error and is either not uploaded yet or holds a skipped
//   attachment that may be sent again; one that is not due, or waits for an assignment by hand
//   (`open`), ends the call silently.
// - A `pending` result is first looked up as a customer by its customer number and its
//   social-insurance number (each only when it holds more than white space): one customer assigns
//   it and it is uploaded in the same call; no customer (or no number at all, without asking the
//   cloud) sets it `open` for an assignment by hand; a lookup that was not possible leaves it
//   `pending` for the next sweep.
// - Outcome of the upload: success books the skipped files, then marks it uploaded (once: a
//   repeated sending for skipped files keeps the first time), sets its job `uploaded` and queues that
//   status as one step through the context's booking (one transaction; the engine's bookkeeping
//   keeps it in order behind any change a full disk kept back), and raises the status wake; a result
//   whose booked upload still waits for the database is not sent again; 404 sets it `open` again (the customer is gone); another final 4xx
//   stores the cloud's reason; every other failure leaves the row as it was for the next sweep.
// - Nothing is returned: outcomes end in the queue, the activity log and log lines (target
//   "proxy_core::engine"). Queue calls run on the blocking pool; a queue error is logged, never
//   thrown.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/async/wake_signal.hpp"
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/records/customer.hpp"
#include "proxy_core/upload/upload.hpp"

namespace proxy_core::upload {

inline constexpr std::string_view kWorkerLogTarget = "proxy_core::engine";

struct LookupOutcome {
    enum Kind { Matched, Unmatched, NotPossible };
    Kind kind = NotPossible;
    std::optional<records::CustomerRecord> customer;  // Matched only
};

asio::awaitable<LookupOutcome> lookup_result_customer(std::optional<std::string> customer_number,
                                                      std::optional<std::string> social_number,
                                                      const UploadContext& context);

// After a successful upload whose answer named skipped files: stores them, takes the attachments
// that may not be sent again out of the result and deletes their spool copies, and records one
// `result_file_rejected` activity per file. Blocking (queue and files).
void handle_rejected_attachments(std::string_view tenant_id, queue::Queue& queue, event_log::EventLog& events,
                                 const util::Uuid& result_id, const std::vector<SkippedFile>& skipped);

asio::awaitable<void> upload_worker(util::Uuid result_id, std::string account_id, std::shared_ptr<queue::Queue> queue,
                                    std::shared_ptr<const UploadContext> context, async::WakeSignal status_wake,
                                    std::shared_ptr<event_log::EventLog> events);

}  // namespace proxy_core::upload
