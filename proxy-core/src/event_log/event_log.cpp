#include "proxy_core/event_log/event_log.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace proxy_core::event_log {

EventLog::EventLog(const util::Clock& clock) : clock_(clock) { ring_.reserve(kCapacity); }

void EventLog::push(EventLevel level, std::string_view code, std::string_view message,
                    std::optional<std::string> tenant_id) {
    push(level, code, std::string(message), std::move(tenant_id));
}

void EventLog::push(EventLevel level, std::string_view code, std::string&& message,
                    std::optional<std::string> tenant_id) {
    // A clock set before 1970 stamps 0: the activity list has no use for negative times.
    append(EventEntry{std::max<std::int64_t>(clock_.unix_seconds(), 0), level, std::string(code), std::move(message),
                      std::move(tenant_id)});
}

void EventLog::push_for_tenant(std::string_view tenant_id, EventLevel level, std::string_view code,
                               std::string_view message) {
    push(level, code, std::string(message), std::string(tenant_id));
}

void EventLog::push_for_tenant(std::string_view tenant_id, EventLevel level, std::string_view code,
                               std::string&& message) {
    push(level, code, std::move(message), std::string(tenant_id));
}

void EventLog::append(EventEntry entry) {
    std::shared_ptr<const Listener> listener;
    std::optional<EventEntry> copy;
    if (listener_ready_.load(std::memory_order_acquire)) {
        listener = listener_;
        copy = entry;  // made before the lock, so the lock covers only the ring update
    }
    {
        std::lock_guard lock(mutex_);
        if (ring_.size() < kCapacity) {
            ring_.push_back(std::move(entry));
        } else {
            ring_[head_] = std::move(entry);
            head_ = (head_ + 1) % kCapacity;
        }
    }
    if (listener && *listener) {
        try {
            (*listener)(*copy);
        } catch (...) {
            // An activity must never fail its producer; the listener's own failure is its business.
        }
    }
}

std::vector<EventEntry> EventLog::recent(std::size_t limit) const {
    std::lock_guard lock(mutex_);
    const std::size_t n = ring_.size();
    const std::size_t take = limit < n ? limit : n;
    std::vector<EventEntry> out;
    out.reserve(take);
    // Position i in log order (0 = oldest) sits at (head_ + i) % n; head_ is 0 until the ring is full.
    for (std::size_t i = n - take; i < n; ++i) out.push_back(ring_[(head_ + i) % n]);
    return out;
}

void EventLog::set_listener(Listener listener) { set_listener(std::make_shared<const Listener>(std::move(listener))); }

void EventLog::set_listener(std::shared_ptr<const Listener> listener) {
    std::call_once(listener_once_, [&] {
        listener_ = std::move(listener);
        listener_ready_.store(true, std::memory_order_release);
    });
    // A listener that lost the race, or came later, is dropped here without being called.
}

}  // namespace proxy_core::event_log
