/*
 * Turns the records of the command layer into JSON text and derives a few of their fields from
 * stored text. A write_... function hands its record to json::to_text, which writes it through the
 * matching write_value overload; records nested in lists or optionals go through their own
 * overloads in turn. Activities and the export outcome are instead written directly with a
 * json::Writer. The key literals are what the front end reads, so renaming a C++ member leaves the
 * output unchanged, while changing a literal or the order of the field calls changes it. The
 * functions share no state.
 */
#include "velmor_daveziz_lib/views/command_results.hpp"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/records/job.hpp"

namespace velmor_daveziz_lib::views {

namespace records = proxy_core::records;

// The switch has no default, so compilers can warn when a new enumerator lacks its text.
std::string_view to_wire(UpdateState state) {
    switch (state) {
        case UpdateState::Idle: return "idle";
        case UpdateState::Available: return "available";
        case UpdateState::Ready: return "ready";
        case UpdateState::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators, which then reads as idle.
    return "idle";
}

// These texts become the status key of the JSON; debug_string has its own spelling for log lines,
// so the two must not be swapped.
std::string_view ActivationStatus::wire() const {
    switch (kind_) {
        case Kind::Pending: return "pending";
        case Kind::SlowDown: return "slow_down";
        case Kind::Approved: return "approved";
        case Kind::Denied: return "denied";
        case Kind::Expired: return "expired";
        case Kind::Error: return "error";
    }
    // An out-of-range kind is reported as error, but write_value adds a message only for
    // Kind::Error itself.
    return "error";
}

std::string ActivationStatus::debug_string() const {
    switch (kind_) {
        case Kind::Pending: return "Pending";
        case Kind::SlowDown: return "SlowDown";
        case Kind::Approved: return "Approved";
        case Kind::Denied: return "Denied";
        case Kind::Expired: return "Expired";
        // The message is inserted as it is, without escaping: the message timeout gives
        // Error("timeout"), and a quote inside the message would stand there bare.
        case Kind::Error: return fmt::format("Error(\"{}\")", message_);
    }
    return "Error";
}

// Parses the text into a variant of payload types and takes the patient from whichever order type
// it holds. The kind comes from records::payload_tag, so it follows the parsed type and not a
// second look at the text.
PayloadSummary summarize_job_payload(std::string_view payload_json) {
    auto payload = records::parse_job_payload(payload_json);
    if (!payload) return PayloadSummary{"invalid", std::nullopt, std::nullopt};
    // Points into payload, which lives until the function returns; the strings are copied into the
    // summary before that.
    const records::Patient* patient = nullptr;
    if (const auto* exam = std::get_if<records::ExamOrder>(&*payload)) patient = &exam->patient;
    if (const auto* order = std::get_if<records::GdtFileOrder>(&*payload)) patient = &order->patient;
    // Neither order type matched: the payload was readable but carries no patient to show, so it
    // gets the same answer as unreadable text.
    if (!patient) return PayloadSummary{"invalid", std::nullopt, std::nullopt};
    return PayloadSummary{std::string(records::payload_tag(*payload)),
                          fmt::format("{}, {}", patient->name, patient->vorname), patient->geburtsdatum};
}

// Has to keep the same format as the name in summarize_job_payload, so that a patient reads alike
// in both places: name Muster and vorname Eva give "Muster, Eva".
std::string patient_label(const PatientMatch& match) { return fmt::format("{}, {}", match.name, match.vorname); }

// Builds every element as a JSON value; where only the number is needed, count_value_list avoids
// that.
std::expected<std::vector<nlohmann::json>, json::JsonError> parse_value_list(std::string_view text) {
    return json::parse<std::vector<nlohmann::json>>(text);
}

std::uint32_t count_value_list(std::string_view text) {
    // The same reading as parse_value_list, but the elements are only counted: the result list
    // counts the values of every row it shows.
    const auto count = json::array_length(text);
    // An unreadable text and an empty list both give 0, so the caller cannot tell them apart from
    // the count.
    if (!count) return 0;
    // Clamps before the narrowing cast: 4294967296 elements would otherwise wrap to 0, and the row
    // would look empty.
    if (*count > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(*count);
}

// The initialisers are matched by position with the members of DeviceCodeInfo. user_code and
// verification_uri are both text, and expires_in and interval both numbers, so reordering the
// members there would swap values here without a compile error.
DeviceCodeInfo device_code_info_from(const DeviceAuthorization& authorization) {
    return DeviceCodeInfo{authorization.user_code, authorization.verification_uri,
                          authorization.verification_uri_complete, authorization.expires_in, authorization.interval};
}

// ---- writers ----

void write_value(json::Writer& w, UpdateState state) { w.string(to_wire(state)); }

// The optionals are passed on even when empty, which keeps their keys in the object; an idle
// status is {"state":"idle","version":null,"message":null}.
void write_value(json::Writer& w, const UpdateStatus& s) {
    w.begin_object().field("state", s.state).field("version", s.version).field("message", s.message).end_object();
}

// The keys from company_uuid to last_seen_at come from the AccountInfo base; they are written
// after tenant_id, although the base precedes the row's own members in C++.
void write_value(json::Writer& w, const AccountRow& a) {
    w.begin_object()
        .field("tenant_id", a.tenant_id)
        .field("company_uuid", a.company_uuid)
        .field("company_name", a.company_name)
        .field("device_id", a.device_id)
        .field("device_name", a.device_name)
        .field("connected_since", a.connected_since)
        .field("last_seen_at", a.last_seen_at)
        .field("connected", a.connected)
        .field("connecting", a.connecting)
        .field("last_exit", a.last_exit)
        .field("open_jobs", a.open_jobs)
        .field("lab_request_device_id", a.lab_request_device_id)
        .field("last_daveziz_at", a.last_daveziz_at)
        .field("last_transfer_at", a.last_transfer_at)
        .end_object();
}

void write_value(json::Writer& w, const AccountCounters& c) {
    w.begin_object()
        .field("tenant_id", c.tenant_id)
        .field("open_jobs", c.open_jobs)
        .field("pending_results", c.pending_results)
        .end_object();
}

void write_value(json::Writer& w, const ConfigProblem& p) {
    w.begin_object().field("kind", p.kind).field("cause", p.cause).end_object();
}

// The accounts and the config problem are written by their own overloads above, so a key added
// there shows up here as well.
void write_value(json::Writer& w, const LinkStatus& s) {
    w.begin_object()
        .field("paired", s.paired)
        .field("engine_running", s.engine_running)
        .field("engine_starting", s.engine_starting)
        .field("accounts", s.accounts)
        .field("open_results", s.open_results)
        .field("config_problem", s.config_problem)
        .end_object();
}

void write_value(json::Writer& w, const DavezizorInfo& d) {
    w.begin_object().field("kind", d.kind).field("capabilities", d.capabilities).field("schema", d.schema).end_object();
}

void write_value(json::Writer& w, const JobSummary& j) {
    w.begin_object()
        .field("job_id", j.job_id)
        .field("tenant_id", j.tenant_id)
        .field("created_at", j.created_at)
        .field("status", j.status)
        .field("kind", j.kind)
        .field("patient_name", j.patient_name)
        .field("patient_geburtsdatum", j.patient_geburtsdatum)
        .field("error", j.error)
        .end_object();
}

// skipped_files is a list and not an optional, so a row without skipped files still carries an
// array, an empty one.
void write_value(json::Writer& w, const ResultSummary& r) {
    w.begin_object()
        .field("result_id", r.result_id)
        .field("tenant_id", r.tenant_id)
        .field("device_id", r.device_id)
        .field("device_name", r.device_name)
        .field("created_at", r.created_at)
        .field("uploaded_at", r.uploaded_at)
        .field("match_state", r.match_state)
        .field("value_count", r.value_count)
        .field("attachment_count", r.attachment_count)
        .field("patient_label", r.patient_label)
        .field("patient_geburtsdatum", r.patient_geburtsdatum)
        .field("patient_ref", r.patient_ref)
        .field("customer_label", r.customer_label)
        .field("customer_url", r.customer_url)
        .field("upload_error", r.upload_error)
        .field("skipped_files", r.skipped_files)
        .end_object();
}

void write_value(json::Writer& w, const ResultDetail& d) {
    w.begin_object()
        .field("values", d.values)
        .field("attachments", d.attachments)
        .field("folder_available", d.folder_available)
        .end_object();
}

void write_value(json::Writer& w, const RemovalPreview& p) {
    w.begin_object().field("open_jobs", p.open_jobs).field("pending_results", p.pending_results).end_object();
}

void write_value(json::Writer& w, const DeviceCodeInfo& d) {
    w.begin_object()
        .field("user_code", d.user_code)
        .field("verification_uri", d.verification_uri)
        .field("verification_uri_complete", d.verification_uri_complete)
        .field("expires_in", d.expires_in)
        .field("interval", d.interval)
        .end_object();
}

// The number of keys depends on the kind: approved gives {"status":"approved"}, and only Error
// adds a second key, message, with the German reason.
void write_value(json::Writer& w, const ActivationStatus& s) {
    w.begin_object().field("status", s.wire());
    if (s.kind() == ActivationStatus::Kind::Error) w.field("message", s.message());
    w.end_object();
}

// The totals and the entries of per_account are written as the caller filled them; nothing here
// adds up the accounts or checks that the sums agree.
void write_value(json::Writer& w, const OverviewCounters& c) {
    w.begin_object()
        .field("open_jobs", c.open_jobs)
        .field("pending_results", c.pending_results)
        .field("jobs_last_24h", c.jobs_last_24h)
        .field("failed_last_24h", c.failed_last_24h)
        .field("per_account", c.per_account)
        .end_object();
}

void write_value(json::Writer& w, const ErrorReportingConfig& c) {
    w.begin_object()
        .field("dsn", c.dsn)
        .field("release", c.release)
        .field("environment", c.environment)
        .field("enabled", c.enabled)
        .end_object();
}

void write_value(json::Writer& w, const AppInfo& a) {
    w.begin_object()
        .field("version", a.version)
        .field("commit", a.commit)
        .field("built_at", a.built_at)
        .field("os", a.os)
        .field("os_version", a.os_version)
        .field("arch", a.arch)
        .field("data_dir", a.data_dir)
        .field("help_url", a.help_url)
        .field("support_mailto", a.support_mailto)
        .field("copyright", a.copyright)
        .field("short_description", a.short_description)
        .field("website", a.website)
        .end_object();
}

// Each of these relies on overload resolution: json::to_text takes the record's type and ends in
// the write_value for it, so the key lists exist once, above.
std::string write_update_status(const UpdateStatus& status) { return json::to_text(status); }
std::string write_link_status(const LinkStatus& status) { return json::to_text(status); }
std::string write_result_detail(const ResultDetail& detail) { return json::to_text(detail); }
std::string write_removal_preview(const RemovalPreview& preview) { return json::to_text(preview); }
std::string write_device_code_info(const DeviceCodeInfo& info) { return json::to_text(info); }
std::string write_activation_status(const ActivationStatus& status) { return json::to_text(status); }
std::string write_overview_counters(const OverviewCounters& counters) { return json::to_text(counters); }
std::string write_error_reporting_config(const ErrorReportingConfig& config) { return json::to_text(config); }
std::string write_app_info(const AppInfo& info) { return json::to_text(info); }

// Keeps the order of the vector and does not sort, so the caller has to pass the entries oldest
// first. An empty vector gives an empty array.
std::string write_event_entries(const std::vector<proxy_core::event_log::EventEntry>& entries) {
    json::Writer w;
    w.begin_array();
    for (const auto& e : entries) {
        // The level is converted to its wire text here, while the other members go to the writer
        // unchanged.
        w.begin_object()
            .field("ts", e.ts)
            .field("level", proxy_core::event_log::to_wire(e.level))
            .field("code", e.code)
            .field("message", e.message)
            .field("tenant_id", e.tenant_id)
            .end_object();
    }
    w.end_array();
    // The text is taken only after end_array has closed the list; taken earlier it would be
    // incomplete JSON.
    return w.take();
}

// Writes the object by hand, as the activities above do, since this header declares no write_value
// for the core's type.
std::string write_debug_bundle_result(const proxy_core::bundle::DebugBundleResult& result) {
    json::Writer w;
    w.begin_object()
        .field("path", result.path)
        .field("bytes", result.bytes)
        .field("warnings", result.warnings)
        .end_object();
    return w.take();
}

}  // namespace velmor_daveziz_lib::views
