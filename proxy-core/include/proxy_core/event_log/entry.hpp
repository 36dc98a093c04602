// One activity of the log shown to the user: when it happened, how grave it is, a snake_case code,
// a German message that never names a patient, and the account it concerns (none for the program).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy_core::event_log {

enum class EventLevel { Info, Warn, Error };
// "info", "warn", "error".
std::string_view to_wire(EventLevel level);

struct EventEntry {
    std::int64_t ts = 0;  // Unix seconds
    EventLevel level = EventLevel::Info;
    std::string code;                      // snake_case
    std::string message;                   // German, never patient data
    std::optional<std::string> tenant_id;  // none: concerns no account
    friend bool operator==(const EventEntry&, const EventEntry&) = default;
};

}  // namespace proxy_core::event_log
