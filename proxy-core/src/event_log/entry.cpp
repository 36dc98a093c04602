/*
 * Gives each event level its wire name; a value outside the enumerators is sent as "info".
 */
#include "proxy_core/event_log/entry.hpp"

namespace proxy_core::event_log {

std::string_view to_wire(EventLevel level) {
    switch (level) {
        case EventLevel::Info: return "info";
        case EventLevel::Warn: return "warn";
        case EventLevel::Error: return "error";
    }
    return "info";
}

}  // namespace proxy_core::event_log
