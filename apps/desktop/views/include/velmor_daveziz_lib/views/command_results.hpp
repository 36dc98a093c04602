// The records that the commands hand to the front end as JSON: the update status, the account
// list and link status, the connector, job and result lists, the result detail, removal previews,
// the activation's device code and poll status, the overview counters, the error-report
// configuration and the application information; and the JSON the front end reads of two records of
// the core, the activities and the diagnostics export's outcome.
//
// Every record is written as one compact object, keys in declaration order, every key always present
// (none as null), lists as arrays. The writers cannot fail. List results (accounts, connectors, jobs,
// results) and the optional update status of check_for_update_now are written with json::to_text on
// the vector or optional, through the write_value overloads below.
//
// Also here: the value-list reader that counts the elements of a stored JSON list and the pure rules
// behind a few fields (job kind and patient of a stored payload, patient labels).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy_core/bundle/writer.hpp"
#include "proxy_core/event_log/entry.hpp"
#include "proxy_core/json/error.hpp"
#include "proxy_core/json/writer.hpp"
#include "proxy_core/platform/system_info.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/records/requests.hpp"
#include "proxy_core/records/result.hpp"
#include "proxy_core/records/token.hpp"
#include "proxy_core/util/uuid.hpp"

namespace velmor_daveziz_lib::views {

namespace json = proxy_core::json;
using proxy_core::records::Capabilities;
using proxy_core::records::DeviceAuthorization;
using proxy_core::records::Measurement;
using proxy_core::records::PatientMatch;
using proxy_core::records::SkippedFile;
namespace util = proxy_core::util;

// ---- updates ----

enum class UpdateState { Idle, Available, Ready, Failed };
// "idle", "available", "ready", "failed".
std::string_view to_wire(UpdateState state);

struct UpdateStatus {
    UpdateState state = UpdateState::Idle;
    std::optional<std::string> version;
    std::optional<std::string> message;  // German, set with a failure
    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// ---- accounts and link status ----

// The account's record's cloud information, as stored.
struct AccountRow : proxy_core::records::AccountInfo {
    std::string tenant_id;
    bool connected = false;
    bool connecting = false;
    std::optional<std::string> last_exit;  // "revoked", "reonboarding_required" or none
    std::uint64_t open_jobs = 0;
    std::optional<std::string> lab_request_device_id;
    std::optional<std::int64_t> last_daveziz_at;   // last cloud contact since the start
    std::optional<std::int64_t> last_transfer_at;  // newest job creation or upload
    friend bool operator==(const AccountRow&, const AccountRow&) = default;
};

inline constexpr std::string_view kLastExitRevoked = "revoked";
inline constexpr std::string_view kLastExitReonboardingRequired = "reonboarding_required";

struct AccountCounters {
    std::string tenant_id;
    std::uint64_t open_jobs = 0;
    std::uint64_t pending_results = 0;
    friend bool operator==(const AccountCounters&, const AccountCounters&) = default;
};

// Why config.bin, which exists, cannot be read: its key is missing from the credential store or
// does not open it ("key"), or the file itself is damaged or cannot be read ("file"). `cause` is
// the configuration store's own text.
struct ConfigProblem {
    std::string kind;
    std::string cause;
    friend bool operator==(const ConfigProblem&, const ConfigProblem&) = default;
};

inline constexpr std::string_view kConfigProblemKey = "key";
inline constexpr std::string_view kConfigProblemFile = "file";

struct LinkStatus {
    bool paired = false;
    bool engine_running = false;
    bool engine_starting = false;
    std::vector<AccountRow> accounts;
    std::uint64_t open_results = 0;
    std::optional<ConfigProblem> config_problem;  // none while config.bin is absent or readable
    friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

// ---- connectors ----

struct DavezizorInfo {
    std::string kind;
    Capabilities capabilities;
    nlohmann::json schema;  // the connector's settings schema as built in memory (keys in byte order)
    friend bool operator==(const DavezizorInfo&, const DavezizorInfo&) = default;
};

// ---- jobs and results ----

struct JobSummary {
    util::Uuid job_id;
    std::optional<std::string> tenant_id;
    std::int64_t created_at = 0;
    std::string status;  // JobStatus wire string
    std::string kind;    // "exam_order", "gdt_file" or "invalid"
    std::optional<std::string> patient_name;
    std::optional<std::string> patient_geburtsdatum;
    std::optional<std::string> error;
    friend bool operator==(const JobSummary&, const JobSummary&) = default;
};

// What the job list shows of a stored payload text: its kind and, for a readable payload that is not
// invalid, the patient's "name, vorname" and birth date. A text that cannot be read is "invalid"
// without patient.
struct PayloadSummary {
    std::string kind;
    std::optional<std::string> patient_name;
    std::optional<std::string> patient_geburtsdatum;
    friend bool operator==(const PayloadSummary&, const PayloadSummary&) = default;
};
PayloadSummary summarize_job_payload(std::string_view payload_json);

// "name, vorname".
std::string patient_label(const PatientMatch& match);

// One row of the result list. Its one writer is write_value below: the list's answer is made of the
// rows' texts, each written by it (the command keeps them from one answer to the next).
struct ResultSummary {
    util::Uuid result_id;
    std::optional<std::string> tenant_id;
    std::string device_id;
    std::string device_name;  // the device id when no configured device has it
    std::int64_t created_at = 0;
    std::optional<std::int64_t> uploaded_at;
    std::string match_state;  // "pending", "assigned" or "open"
    std::uint32_t value_count = 0;
    std::uint32_t attachment_count = 0;
    std::optional<std::string> patient_label;
    std::optional<std::string> patient_geburtsdatum;
    std::optional<std::string> patient_ref;
    std::optional<std::string> customer_label;
    std::optional<std::string> customer_url;
    std::optional<std::string> upload_error;
    std::vector<SkippedFile> skipped_files;
    friend bool operator==(const ResultSummary&, const ResultSummary&) = default;
};

// What a result row shows of its stored patient match: "name, vorname" in `label` and the birth date
// in `geburtsdatum`, exactly when records::parse_patient_match reads the text as a PatientMatch;
// false otherwise (both then empty). The buffers are the caller's, so that a list reuses them row
// after row. A text whose three keys and values hold no escape is read in one pass after the JSON
// reader's quick check, without building the record; any other goes through the record reader.
bool read_result_patient(std::string_view text, std::string& label, std::string& geburtsdatum);

struct ResultDetail {
    std::vector<Measurement> values;
    std::vector<std::string> attachments;  // file names, in stored order
    bool folder_available = false;
    friend bool operator==(const ResultDetail&, const ResultDetail&) = default;
};

// The elements of a stored JSON list of any values. Only whitespace may stand around the array.
std::expected<std::vector<nlohmann::json>, json::JsonError> parse_value_list(std::string_view text);
// The number of elements parse_value_list finds; 0 when the text cannot be read.
std::uint32_t count_value_list(std::string_view text);

// ---- removal, activation, counters ----

struct RemovalPreview {
    std::uint64_t open_jobs = 0;
    std::uint64_t pending_results = 0;
    friend bool operator==(const RemovalPreview&, const RemovalPreview&) = default;
};

struct DeviceCodeInfo {
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 0;
    friend bool operator==(const DeviceCodeInfo&, const DeviceCodeInfo&) = default;
};
// What the front end sees of the cloud's device authorisation; the device code stays in the core.
DeviceCodeInfo device_code_info_from(const DeviceAuthorization& authorization);

class ActivationStatus {
public:
    enum class Kind { Pending, SlowDown, Approved, Denied, Expired, Error };

    static ActivationStatus pending() { return ActivationStatus(Kind::Pending, {}); }
    static ActivationStatus slow_down() { return ActivationStatus(Kind::SlowDown, {}); }
    static ActivationStatus approved() { return ActivationStatus(Kind::Approved, {}); }
    static ActivationStatus denied() { return ActivationStatus(Kind::Denied, {}); }
    static ActivationStatus expired() { return ActivationStatus(Kind::Expired, {}); }
    static ActivationStatus error(std::string message) { return ActivationStatus(Kind::Error, std::move(message)); }

    Kind kind() const { return kind_; }
    // The German reason; empty for every kind but Error.
    const std::string& message() const { return message_; }

    // "pending", "slow_down", "approved", "denied", "expired", "error".
    std::string_view wire() const;
    // For log lines: the variant's name, Error with its message: Error("...").
    std::string debug_string() const;

    friend bool operator==(const ActivationStatus&, const ActivationStatus&) = default;

private:
    ActivationStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

struct OverviewCounters {
    std::uint64_t open_jobs = 0;
    std::uint64_t pending_results = 0;
    std::uint64_t jobs_last_24h = 0;
    std::uint64_t failed_last_24h = 0;
    std::vector<AccountCounters> per_account;
    friend bool operator==(const OverviewCounters&, const OverviewCounters&) = default;
};

// ---- error reporting, application information ----

struct ErrorReportingConfig {
    std::optional<std::string> dsn;
    std::string release;
    std::string environment;
    bool enabled = false;
    friend bool operator==(const ErrorReportingConfig&, const ErrorReportingConfig&) = default;
};

struct AppInfo {
    std::string version;
    std::string commit;    // 12 hexadecimal digits
    std::string built_at;  // YYYY-MM-DDTHH:MM:SSZ (UTC)
    std::string os{proxy_core::platform::kAppInfoOs};
    std::string os_version;
    std::string arch{proxy_core::platform::build_architecture()};
    std::string data_dir;
    std::string help_url;
    std::string support_mailto;
    std::string copyright;
    std::string short_description;
    std::string website;
    friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// ---- writers ----

std::string write_update_status(const UpdateStatus& status);
std::string write_link_status(const LinkStatus& status);
std::string write_result_detail(const ResultDetail& detail);
std::string write_removal_preview(const RemovalPreview& preview);
std::string write_device_code_info(const DeviceCodeInfo& info);
std::string write_activation_status(const ActivationStatus& status);
std::string write_overview_counters(const OverviewCounters& counters);
std::string write_error_reporting_config(const ErrorReportingConfig& config);
std::string write_app_info(const AppInfo& info);
// The activities of recent_events, oldest first.
std::string write_event_entries(const std::vector<proxy_core::event_log::EventEntry>& entries);
std::string write_debug_bundle_result(const proxy_core::bundle::DebugBundleResult& result);

void write_value(json::Writer& w, UpdateState state);
void write_value(json::Writer& w, const UpdateStatus& s);
void write_value(json::Writer& w, const AccountRow& a);
void write_value(json::Writer& w, const AccountCounters& c);
void write_value(json::Writer& w, const ConfigProblem& p);
void write_value(json::Writer& w, const LinkStatus& s);
void write_value(json::Writer& w, const DavezizorInfo& d);
void write_value(json::Writer& w, const JobSummary& j);
void write_value(json::Writer& w, const ResultSummary& r);
void write_value(json::Writer& w, const ResultDetail& d);
void write_value(json::Writer& w, const RemovalPreview& p);
void write_value(json::Writer& w, const DeviceCodeInfo& d);
void write_value(json::Writer& w, const ActivationStatus& s);
void write_value(json::Writer& w, const OverviewCounters& c);
void write_value(json::Writer& w, const ErrorReportingConfig& c);
void write_value(json::Writer& w, const AppInfo& a);

}  // namespace velmor_daveziz_lib::views
