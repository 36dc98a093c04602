// Failures of the async primitives (mailbox, wake signal, event, select, task handle).
//
// Every waiting operation of the primitives returns one of these as a value instead of throwing:
// `Closed` (the other side is gone or the mailbox was closed; a receiver only sees it after the
// buffered items are drained), `Full` / `Empty` (the non-blocking forms found nothing to do) and
// `Cancelled` (the waiting task was aborted through its cancellation slot).
#pragma once

#include <string_view>

namespace proxy_core::async {

enum class AsyncError {
    Closed,
    Full,
    Empty,
    Cancelled,
};

// German display text of an error, for log lines and messages.
std::string_view display_text(AsyncError error);

}  // namespace proxy_core::async
