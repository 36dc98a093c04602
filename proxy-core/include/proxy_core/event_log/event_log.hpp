// The activity log shown to the user: the newest 500 EventEntry values in memory, oldest first.
//
// Contract:
//   * One log is created at set-up and shared (std::shared_ptr) with everything that records
//     activities. Nothing is persisted.
//   * push / push_for_tenant append one entry stamped with the clock's whole Unix seconds (0 for a
//     time before 1970). When the log is full the oldest entry is dropped. The order of entries is
//     the order in which appends took the lock. Appends and reads never fail.
//   * The message comes borrowed (std::string_view, copied) or owned (std::string&&, moved in).
//   * recent(limit) copies the newest `limit` entries, oldest first; limit 0 gives none.
//   * set_listener installs the one listener the first time; any later call drops its listener
//     without calling it. The listener sees every entry appended after it was installed, on the
//     appending thread, after the log's lock has been released: it may itself read or append to the
//     log. Two appends on different threads may reach it in an order other than their log order.
//     An exception thrown by the listener is swallowed, so an append never fails.
//   * Storage for all 500 entries is reserved at creation; an append allocates only the entry's
//     texts (and their copy for the listener).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/event_log/entry.hpp"
#include "proxy_core/util/clock.hpp"

namespace proxy_core::event_log {

using Listener = std::function<void(const EventEntry&)>;

class EventLog {
public:
    static constexpr std::size_t kCapacity = 500;

    // Entries are stamped with `clock`'s wall time; the clock must outlive the log.
    explicit EventLog(const util::Clock& clock = util::system_clock());
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void push(EventLevel level, std::string_view code, std::string_view message,
              std::optional<std::string> tenant_id = std::nullopt);
    void push(EventLevel level, std::string_view code, std::string&& message,
              std::optional<std::string> tenant_id = std::nullopt);
    void push(EventLevel level, std::string_view code, const char* message,
              std::optional<std::string> tenant_id = std::nullopt) {
        push(level, code, std::string_view(message), std::move(tenant_id));
    }

    void push_for_tenant(std::string_view tenant_id, EventLevel level, std::string_view code, std::string_view message);
    void push_for_tenant(std::string_view tenant_id, EventLevel level, std::string_view code, std::string&& message);
    void push_for_tenant(std::string_view tenant_id, EventLevel level, std::string_view code, const char* message) {
        push_for_tenant(tenant_id, level, code, std::string_view(message));
    }

    std::vector<EventEntry> recent(std::size_t limit) const;

    void set_listener(Listener listener);
    // The same for a listener that its owner shares: the log keeps one reference to it, and drops
    // that reference at once when another listener is already installed.
    void set_listener(std::shared_ptr<const Listener> listener);

    std::size_t capacity() const { return kCapacity; }

private:
    void append(EventEntry entry);

    const util::Clock& clock_;

    mutable std::mutex mutex_;
    std::vector<EventEntry> ring_;  // kCapacity reserved; once full, head_ is the oldest entry
    std::size_t head_ = 0;

    std::once_flag listener_once_;
    std::atomic<bool> listener_ready_{false};
    std::shared_ptr<const Listener> listener_;  // written once before listener_ready_ is set
};

using SharedEventLog = std::shared_ptr<EventLog>;
inline SharedEventLog make_event_log() { return std::make_shared<EventLog>(); }

}  // namespace proxy_core::event_log
