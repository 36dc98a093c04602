// The JSON bodies the program sends to the cloud: the hello of an account's cloud link, the status
// report of one job and the `meta` part of a result upload.
//
// Each is written as one compact object with its keys in declaration order. HelloPayload alone has
// camelCase keys and alone leaves a key out: `osVersion` is omitted when absent (the program never
// sets it). ResultUploadMeta writes every key, an absent optional as null. UUIDs are written in
// their 36-character lower-case form. Writing cannot fail; these records are never read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/json/writer.hpp"
#include "proxy_core/records/job_status.hpp"
#include "proxy_core/records/result.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::records {

// The operating system named in the hello: the platform this build runs on.
inline constexpr std::string_view kHelloOs = "linux";

// What a connector can do. Also part of the connector list returned to the front end.
struct Capabilities {
    bool supports_orders = false;
    bool supports_cancel = false;
    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct HelloDevice {
    std::string id;
    std::string name;
    std::string connector;  // "gdt" for the GDT connector
    Capabilities capabilities;
    bool config_valid = true;  // every device the program lists has a valid configuration
    friend bool operator==(const HelloDevice&, const HelloDevice&) = default;
};

struct HelloPayload {
    std::string app_version;
    std::string os{kHelloOs};
    std::optional<std::string> os_version;  // left out of the JSON when none
    std::vector<HelloDevice> devices;       // the devices shared with the account, in device-list order
    std::uint64_t poll_interval_seconds = 0;
    friend bool operator==(const HelloPayload&, const HelloPayload&) = default;
};

struct JobStatusUpdate {
    JobStatus status = JobStatus::Received;
    friend bool operator==(const JobStatusUpdate&, const JobStatusUpdate&) = default;
};

struct ResultUploadMeta {
    util::Uuid result_id;
    std::optional<util::Uuid> job_id;
    std::string device_id;
    std::optional<std::string> customer_uuid;
    std::optional<std::string> source;  // the device's connector kind; none unless a GDT device the engine runs
    std::vector<Measurement> values;
    std::optional<PatientMatch> patient_match;  // none also when the stored text cannot be read
    std::vector<std::string> notes;
    friend bool operator==(const ResultUploadMeta&, const ResultUploadMeta&) = default;
};

std::string write_hello_payload(const HelloPayload& payload);
std::string write_job_status_update(const JobStatusUpdate& update);
std::string write_result_upload_meta(const ResultUploadMeta& meta);

// "anhang fehlt: {}" with the file's name, or the whole path when it has no file name.
std::string missing_attachment_note(const std::filesystem::path& attachment);
// The notes an upload carries: the stored ones, then one missing-attachment note for each path whose
// file-system metadata cannot be read, in the order of the paths.
std::vector<std::string> upload_notes(std::vector<std::string> stored_notes,
                                      const std::vector<std::filesystem::path>& attachments);

void write_value(json::Writer& w, const Capabilities& c);
void write_value(json::Writer& w, const HelloDevice& d);
void write_value(json::Writer& w, const HelloPayload& p);
void write_value(json::Writer& w, const JobStatusUpdate& u);
void write_value(json::Writer& w, const ResultUploadMeta& m);

}  // namespace proxy_core::records
