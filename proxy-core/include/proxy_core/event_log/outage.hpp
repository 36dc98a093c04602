// One activity when a trouble begins and one when it is over, however often it is seen meanwhile: a
// folder that cannot be listed at every poll, a disk that refuses every write. Staff read the
// activity log; an entry a poll would bury everything else in it.
//
// Contract:
// - `seen()` records the outage's activity (its level, code and message) when no outage is going
//   on, and answers whether it did; while one goes on it only notes the time (`last_seen`).
// - `over()` records the activity of its end (level info) when an outage is going on, and answers
//   whether it did; otherwise it does nothing.
// - Without an event log nothing is recorded, and the answers are the same.
// - Thread-safe; the activities go through the log's own lock, never under the notice's.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/util/clock.hpp"

namespace proxy_core::event_log {

struct OutageTexts {
    EventLevel level = EventLevel::Warn;
    std::string code;
    std::string message;
    std::string back_code;
    std::string back_message;
};

class OutageNotice {
public:
    // The clock must outlive the notice.
    OutageNotice(SharedEventLog events, OutageTexts texts, const util::Clock& clock = util::system_clock());

    bool seen();
    bool over();
    bool ongoing() const;
    // When the outage was last seen; none when none goes on.
    std::optional<util::Clock::Instant> last_seen() const;

private:
    SharedEventLog events_;
    OutageTexts texts_;
    const util::Clock& clock_;
    mutable std::mutex mutex_;
    std::optional<util::Clock::Instant> last_seen_;
};

}  // namespace proxy_core::event_log
