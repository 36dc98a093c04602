// The envelope: what one request to the error-report service carries. A header line of JSON, then
// for each item a header line {"type":...,"length":N} (N the payload's bytes) and the payload line.
//
// Contract:
//   * Every text that the program or its data put into an item (messages, exception types and values,
//     modules, frame names, tag values, breadcrumb texts, span names and descriptions, contexts and
//     data values, release and environment) is passed through scrub::scrub_text as it is written, so
//     nothing leaves unscrubbed whatever a caller filled in. Left as they are: the names of tags and
//     fields (the code's own), identifiers and timestamps that the client makes itself, addresses,
//     and the fixed wire words (levels, statuses, item types, the platform).
//   * Timestamps are RFC 3339 in UTC with microseconds. The JSON is compact; a text that is not
//     well-formed UTF-8 is repaired by the scrubber first.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmor_daveziz_lib/sentry_report/event.hpp"

namespace velmor_daveziz_lib::sentry_report {

inline constexpr std::string_view kSdkName = "velmor-daveziz.native";
inline constexpr std::string_view kPlatform = "native";

struct Sdk {
    std::string name{kSdkName};
    std::string version;
};

// One finished span of a transaction.
struct SpanRecord {
    std::string span_id;  // 16 lower-case hexadecimal digits
    std::optional<std::string> parent_span_id;
    std::string op;
    std::optional<std::string> description;
    Timestamp start{};
    Timestamp end{};
    std::string status = "ok";
    std::map<std::string, std::string> tags;
    std::map<std::string, nlohmann::json> data;
    friend bool operator==(const SpanRecord&, const SpanRecord&) = default;
};

// A finished root span with the child spans finished inside it.
struct Transaction {
    std::string event_id;
    std::string trace_id;  // 32 lower-case hexadecimal digits
    std::string name;
    SpanRecord root;
    std::vector<SpanRecord> spans;
    std::map<std::string, std::string> tags;
    std::optional<std::string> release;
    std::optional<std::string> environment;
};

enum class SessionStatus { Ok, Exited, Crashed };

struct SessionUpdate {
    std::string sid;  // a UUID
    bool init = false;
    Timestamp started{};
    Timestamp timestamp{};
    SessionStatus status = SessionStatus::Ok;
    std::uint64_t errors = 0;
    std::optional<double> duration_seconds;
    std::string release;
    std::optional<std::string> environment;
};

std::string_view to_wire(Level level);
std::string_view to_wire(SessionStatus status);
std::string rfc3339(Timestamp t);

std::string event_payload(const Event& event, const Sdk& sdk);
std::string transaction_payload(const Transaction& transaction, const Sdk& sdk);
std::string session_payload(const SessionUpdate& session);

struct EnvelopeItem {
    std::string type;  // "event", "transaction", "session"
    std::string payload;
};

// `event_id` goes into the header when not empty; `sent_at` always.
std::string envelope(std::string_view event_id, Timestamp sent_at, const std::vector<EnvelopeItem>& items);

}  // namespace velmor_daveziz_lib::sentry_report
