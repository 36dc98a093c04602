/*
 * Turns events, transactions and session updates into JSON payloads and frames them as an
 * envelope. Small helpers write one field each and come in two kinds: those that pass the value
 * through scrub_text and raw(), which writes it as it is. Free text goes through the first kind
 * here even if a hook has already scrubbed it, so this is the last barrier before the transport.
 * Optional fields without a value and most empty collections are left out. The functions keep no
 * state; each payload is built in a Writer of its own.
 */
#include "velmor_daveziz_lib/sentry_report/envelope.hpp"

#include <fmt/format.h>

#include "proxy_core/json/writer.hpp"
#include "velmor_daveziz_lib/scrub/scrub.hpp"

namespace velmor_daveziz_lib::sentry_report {

namespace {

using proxy_core::json::Writer;
using scrub::scrub_text;

// Rebuilds the value recursively, scrubbing strings at any depth. Object keys, numbers, booleans
// and null are taken over unchanged.
nlohmann::json scrubbed(const nlohmann::json& value) {
    if (value.is_string()) return scrub_text(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value) out.push_back(scrubbed(item));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, item] : value.items()) out[k] = scrubbed(item);
        return out;
    }
    return value;
}

// The default for any new field whose content may come from the user or the machine.
void text(Writer& w, std::string_view key, std::string_view value) { w.key(key).string(scrub_text(value)); }

void optional_text(Writer& w, std::string_view key, const std::optional<std::string>& value) {
    if (value) text(w, key, *value);
}

// Unscrubbed: for ids, times, addresses and fixed names, which must arrive exactly as they are,
// for instance so that spans still match their parents.
void raw(Writer& w, std::string_view key, std::string_view value) { w.key(key).string(value); }

// Writes nothing for an empty map, not even the key. Only the values are scrubbed, so keys must
// not carry personal data.
void text_map(Writer& w, std::string_view key, const std::map<std::string, std::string>& map) {
    if (map.empty()) return;
    w.key(key).begin_object();
    for (const auto& [k, v] : map) text(w, k, v);
    w.end_object();
}

void json_map(Writer& w, std::string_view key, const std::map<std::string, nlohmann::json>& map) {
    if (map.empty()) return;
    w.key(key).begin_object();
    for (const auto& [k, v] : map) w.key(k).value(scrubbed(v));
    w.end_object();
}

void text_list(Writer& w, std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    w.key(key).begin_array();
    for (const auto& item : list) w.string(scrub_text(item));
    w.end_array();
}

void sdk_object(Writer& w, const Sdk& sdk) {
    w.key("sdk").begin_object();
    text(w, "name", sdk.name);
    text(w, "version", sdk.version);
    w.end_object();
}

void frame(Writer& w, const Frame& f) {
    w.begin_object();
    optional_text(w, "function", f.function);
    optional_text(w, "package", f.package);
    // Written as a hex string, not as a number: 255 becomes "0xff".
    if (f.instruction_addr) raw(w, "instruction_addr", fmt::format("0x{:x}", *f.instruction_addr));
    w.end_object();
}

void exception(Writer& w, const Exception& e) {
    w.begin_object();
    text(w, "type", e.type);
    optional_text(w, "value", e.value);
    optional_text(w, "module", e.module);
    if (e.mechanism) {
        w.key("mechanism").begin_object();
        text(w, "type", e.mechanism->type);
        w.key("handled").boolean(e.mechanism->handled);
        w.end_object();
    }
    if (e.stacktrace) {
        w.key("stacktrace").begin_object().key("frames").begin_array();
        for (const auto& f : e.stacktrace->frames) frame(w, f);
        w.end_array().end_object();
    }
    w.end_object();
}

void breadcrumb(Writer& w, const Breadcrumb& b) {
    w.begin_object();
    raw(w, "timestamp", rfc3339(b.timestamp));
    optional_text(w, "type", b.type);
    optional_text(w, "category", b.category);
    raw(w, "level", to_wire(b.level));
    optional_text(w, "message", b.message);
    json_map(w, "data", b.data);
    w.end_object();
}

// Shared by the root's trace context and the child spans. The caller opens and closes the object
// and adds times, tags and data, because these sit in different places for the two.
void span_fields(Writer& w, const SpanRecord& s, std::string_view trace_id) {
    raw(w, "trace_id", trace_id);
    raw(w, "span_id", s.span_id);
    if (s.parent_span_id) raw(w, "parent_span_id", *s.parent_span_id);
    text(w, "op", s.op);
    optional_text(w, "description", s.description);
    raw(w, "status", s.status);
}

}  // namespace

std::string_view to_wire(Level level) {
    switch (level) {
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warning: return "warning";
        case Level::Error: return "error";
        case Level::Fatal: return "fatal";
    }
    return "error";
}

std::string_view to_wire(SessionStatus status) {
    switch (status) {
        case SessionStatus::Ok: return "ok";
        case SessionStatus::Exited: return "exited";
        case SessionStatus::Crashed: return "crashed";
    }
    return "ok";
}

// UTC with exactly six decimals: 1.5 s after the epoch gives 1970-01-01T00:00:01.500000Z.
std::string rfc3339(Timestamp t) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, so the time of day is never negative: one
    // microsecond before the epoch becomes 23:59:59.999999 of the previous day.
    const auto micros = floor<microseconds>(t);
    const auto day = floor<days>(micros);
    const year_month_day ymd{day};
    const hh_mm_ss hms{micros - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Expects an event that the client has completed: the id is written even if empty, while a missing
// timestamp is left out.
std::string event_payload(const Event& e, const Sdk& sdk) {
    Writer w;
    w.begin_object();
    raw(w, "event_id", e.event_id);
    if (e.timestamp) raw(w, "timestamp", rfc3339(*e.timestamp));
    raw(w, "platform", kPlatform);
    raw(w, "level", to_wire(e.level));
    optional_text(w, "logger", e.logger);
    optional_text(w, "message", e.message);
    // The exceptions, like the breadcrumbs below, are wrapped in an object with a "values" list
    // rather than written as a bare array.
    if (!e.exceptions.empty()) {
        w.key("exception").begin_object().key("values").begin_array();
        for (const auto& ex : e.exceptions) exception(w, ex);
        w.end_array().end_object();
    }
    text_map(w, "tags", e.tags);
    json_map(w, "extra", e.extra);
    if (e.user) {
        w.key("user").begin_object();
        optional_text(w, "id", e.user->id);
        optional_text(w, "username", e.user->username);
        optional_text(w, "email", e.user->email);
        optional_text(w, "ip_address", e.user->ip_address);
        w.end_object();
    }
    optional_text(w, "server_name", e.server_name);
    // The outer check keeps an empty object from being written; the inner ones do the same for
    // each of its parts.
    if (!e.debug_meta.empty()) {
        w.key("debug_meta").begin_object();
        if (!e.debug_meta.images.empty()) {
            w.key("images").begin_array();
            for (const auto& image : e.debug_meta.images) w.value(scrubbed(image));
            w.end_array();
        }
        if (e.debug_meta.sdk_info) w.key("sdk_info").value(scrubbed(*e.debug_meta.sdk_info));
        w.end_object();
    }
    json_map(w, "contexts", e.contexts);
    if (!e.breadcrumbs.empty()) {
        w.key("breadcrumbs").begin_object().key("values").begin_array();
        for (const auto& b : e.breadcrumbs) breadcrumb(w, b);
        w.end_array().end_object();
    }
    text_list(w, "fingerprint", e.fingerprint);
    optional_text(w, "transaction", e.transaction);
    optional_text(w, "culprit", e.culprit);
    optional_text(w, "release", e.release);
    optional_text(w, "environment", e.environment);
    sdk_object(w, sdk);
    w.end_object();
    return w.take();
}

// The root span has no entry of its own in "spans": its times become those of the transaction, its
// ids and status go into the trace context, and its tags join the transaction's.
std::string transaction_payload(const Transaction& t, const Sdk& sdk) {
    Writer w;
    w.begin_object();
    raw(w, "type", "transaction");
    raw(w, "event_id", t.event_id);
    raw(w, "platform", kPlatform);
    text(w, "transaction", t.name);
    w.key("start_timestamp").string(rfc3339(t.root.start));
    w.key("timestamp").string(rfc3339(t.root.end));
    w.key("contexts").begin_object().key("trace").begin_object();
    // All spans are written with the same trace id, which is held once in the transaction and not
    // in the records.
    span_fields(w, t.root, t.trace_id);
    json_map(w, "data", t.root.data);
    w.end_object().end_object();
    w.key("spans").begin_array();
    for (const auto& s : t.spans) {
        w.begin_object();
        span_fields(w, s, t.trace_id);
        w.key("start_timestamp").string(rfc3339(s.start));
        w.key("timestamp").string(rfc3339(s.end));
        text_map(w, "tags", s.tags);
        json_map(w, "data", s.data);
        w.end_object();
    }
    w.end_array();
    std::map<std::string, std::string> tags = t.tags;
    // insert keeps existing keys, so on a clash the transaction's tag wins over the root span's.
    tags.insert(t.root.tags.begin(), t.root.tags.end());
    text_map(w, "tags", tags);
    optional_text(w, "release", t.release);
    optional_text(w, "environment", t.environment);
    sdk_object(w, sdk);
    w.end_object();
    return w.take();
}

std::string session_payload(const SessionUpdate& s) {
    Writer w;
    w.begin_object();
    raw(w, "sid", s.sid);
    w.key("init").boolean(s.init);
    raw(w, "started", rfc3339(s.started));
    raw(w, "timestamp", rfc3339(s.timestamp));
    raw(w, "status", to_wire(s.status));
    w.key("errors").unsigned_integer(s.errors);
    // Present only in the update that ends a session; the opening one has no duration yet.
    if (s.duration_seconds) w.key("duration").value(nlohmann::json(*s.duration_seconds));
    w.key("attrs").begin_object();
    text(w, "release", s.release);
    optional_text(w, "environment", s.environment);
    w.end_object();
    w.end_object();
    return w.take();
}

// One header line, then for each item a header line and its payload, every one ended by a newline.
std::string envelope(std::string_view event_id, Timestamp sent_at, const std::vector<EnvelopeItem>& items) {
    Writer header;
    header.begin_object();
    // Session envelopes pass an empty id, and the header then has no "event_id" at all.
    if (!event_id.empty()) raw(header, "event_id", event_id);
    raw(header, "sent_at", rfc3339(sent_at));
    header.end_object();
    std::string out = header.take();
    out += '\n';
    for (const auto& item : items) {
        Writer h;
        h.begin_object();
        raw(h, "type", item.type);
        // The payload's size in bytes, not characters, and without the newline that follows:
        // {"a":1} counts 7, and an umlaut in UTF-8 counts 2. It must be taken from the finished
        // payload, since the reader uses it to find the item's end.
        h.key("length").unsigned_integer(item.payload.size());
        h.end_object();
        out += h.str();
        out += '\n';
        out += item.payload;
        out += '\n';
    }
    return out;
}

}  // namespace velmor_daveziz_lib::sentry_report
