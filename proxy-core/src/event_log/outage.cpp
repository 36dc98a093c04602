/*
 * Turns repeated sightings of an outage into one event at its start and one at its end. The
 * optional time of the last sighting is the whole state: set means ongoing. Events are pushed
 * after the mutex is released, so a listener that the push calls may query this object without
 * deadlock.
 */
#include "proxy_core/event_log/outage.hpp"

#include <utility>

namespace proxy_core::event_log {

OutageNotice::OutageNotice(SharedEventLog events, OutageTexts texts, const util::Clock& clock)
    : events_(std::move(events)), texts_(std::move(texts)), clock_(clock) {}

// True only for the sighting that begins an outage; later ones just move the time. The calls seen,
// seen, over, over return true, false, true, false.
bool OutageNotice::seen() {
    bool began = false;
    {
        std::lock_guard lock(mutex_);
        began = !last_seen_;
        last_seen_ = clock_.monotonic();
    }
    if (began && events_) events_->push(texts_.level, texts_.code, texts_.message);
    return began;
}

bool OutageNotice::over() {
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        ended = last_seen_.has_value();
        last_seen_.reset();
    }
    if (ended && events_) events_->push(EventLevel::Info, texts_.back_code, texts_.back_message);
    return ended;
}

bool OutageNotice::ongoing() const {
    std::lock_guard lock(mutex_);
    return last_seen_.has_value();
}

std::optional<util::Clock::Instant> OutageNotice::last_seen() const {
    std::lock_guard lock(mutex_);
    return last_seen_;
}

}  // namespace proxy_core::event_log
