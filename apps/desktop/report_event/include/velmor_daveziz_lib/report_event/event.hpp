// The records of an error report as the program builds them: error events with their exceptions
// and breadcrumbs. Plain values, below both their users: the error-report client
// (`sentry_report`) captures them and its envelope writer turns them into the protocol's JSON, and
// the scrubber (`scrub`) changes them in place.
//
// Field names follow the error-report protocol. Every optional field that is none, and every
// empty list or map, is left out of the JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor_daveziz_lib::report_event {

using Timestamp = std::chrono::system_clock::time_point;

// "debug", "info", "warning", "error", "fatal" on the wire.
enum class Level { Debug, Info, Warning, Error, Fatal };

struct Frame {
    std::optional<std::string> function;
    std::optional<std::string> package;  // the binary or library the address lies in
    std::optional<std::uint64_t> instruction_addr;
    friend bool operator==(const Frame&, const Frame&) = default;
};

struct Stacktrace {
    std::vector<Frame> frames;  // the outermost call first, the crashing frame last
    friend bool operator==(const Stacktrace&, const Stacktrace&) = default;
};

struct Mechanism {
    std::string type;  // "signalhandler", "terminate", ...
    bool handled = true;
    friend bool operator==(const Mechanism&, const Mechanism&) = default;
};

struct Exception {
    std::string type;
    std::optional<std::string> value;  // the error text
    std::optional<std::string> module;
    std::optional<Mechanism> mechanism;
    std::optional<Stacktrace> stacktrace;
    friend bool operator==(const Exception&, const Exception&) = default;
};

struct User {
    std::optional<std::string> id;
    std::optional<std::string> username;
    std::optional<std::string> email;
    std::optional<std::string> ip_address;
    friend bool operator==(const User&, const User&) = default;
};

// Debug images and SDK information for symbolication; empty when both are.
struct DebugMeta {
    std::vector<nlohmann::json> images;
    std::optional<nlohmann::json> sdk_info;
    bool empty() const { return images.empty() && !sdk_info; }
    friend bool operator==(const DebugMeta&, const DebugMeta&) = default;
};

struct Breadcrumb {
    Timestamp timestamp{};
    std::optional<std::string> type;
    std::optional<std::string> category;
    Level level = Level::Info;
    std::optional<std::string> message;
    std::map<std::string, nlohmann::json> data;
    friend bool operator==(const Breadcrumb&, const Breadcrumb&) = default;
};

struct Event {
    std::string event_id;                // 32 lower-case hexadecimal digits; given at capture when empty
    std::optional<Timestamp> timestamp;  // given at capture when none
    Level level = Level::Error;
    std::optional<std::string> message;
    std::optional<std::string> logger;
    std::vector<Exception> exceptions;  // the outermost error first
    std::map<std::string, std::string> tags;
    std::map<std::string, nlohmann::json> extra;
    std::optional<User> user;
    std::optional<std::string> server_name;
    DebugMeta debug_meta;
    std::map<std::string, nlohmann::json> contexts;
    std::vector<Breadcrumb> breadcrumbs;  // oldest first
    std::vector<std::string> fingerprint;
    std::optional<std::string> transaction;
    std::optional<std::string> culprit;
    std::optional<std::string> release;
    std::optional<std::string> environment;
    friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace velmor_daveziz_lib::report_event
