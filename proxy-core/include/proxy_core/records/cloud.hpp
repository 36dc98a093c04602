// The cloud's answers to the resource calls `me`, `hello` and `jobs`, as the program reads them.
//
// Every answer is wrapped in a DataEnvelope (one required key, `data`). The readers are strict and
// all or nothing: one JSON value with only whitespace after it, declared keys at most once, required
// keys present and not null, integers within the signed 64-bit range without fraction or exponent,
// job statuses among the eight wire strings, job ids in one of the four UUID text forms. A key that a
// record does not declare is skipped with its value. One faulty job makes the whole list unreadable,
// so no partial list ever reaches the engine. A job's payload is read leniently and converted at once
// (records::job_payload_from_raw): a payload the program cannot carry out is an Invalid payload, not
// an unreadable answer.
//
// BindingIdentity has no key of its own: its keys `company`, `device` and `connected_since` stand in
// the object of MeResponse or HelloResponse, beside that record's own key.
//
// These records are only read, never written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/json/error.hpp"
#include "proxy_core/json/reader.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/records/job_status.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::records {

template <class T>
struct DataEnvelope {
    T data{};
    friend bool operator==(const DataEnvelope&, const DataEnvelope&) = default;
};

struct CompanyRef {
    std::optional<std::string> uuid;  // held as received; its form is not tested
    std::optional<std::string> name;
    friend bool operator==(const CompanyRef&, const CompanyRef&) = default;
};

struct DeviceRef {
    std::optional<std::int64_t> id;
    std::optional<std::string> name;
    friend bool operator==(const DeviceRef&, const DeviceRef&) = default;
};

struct BindingIdentity {
    std::optional<CompanyRef> company;
    std::optional<DeviceRef> device;
    std::optional<std::int64_t> connected_since;
    friend bool operator==(const BindingIdentity&, const BindingIdentity&) = default;
};

// The company's uuid when the identity names one. The cloud link passes a hello identity on to the
// engine only then.
std::optional<std::string> company_uuid_of(const BindingIdentity& identity);

struct MeResponse {
    BindingIdentity identity;                 // flattened
    std::optional<std::int64_t> last_seen_at;  // stored unchanged, never computed with
    friend bool operator==(const MeResponse&, const MeResponse&) = default;
};

struct HelloResponse {
    BindingIdentity identity;  // flattened
    std::optional<bool> ok;    // read (and so checked), never consulted
    friend bool operator==(const HelloResponse&, const HelloResponse&) = default;
};

struct WireJob {
    util::Uuid job_id;
    std::optional<JobStatus> status;
    JobPayload payload;
    std::optional<std::int64_t> created_at;
    friend bool operator==(const WireJob&, const WireJob&) = default;
};

struct JobListResponse {
    std::vector<WireJob> jobs;
    friend bool operator==(const JobListResponse&, const JobListResponse&) = default;
};

// Merges what the cloud said about a binding into the stored account: each of the company's uuid and
// name, the device's id and name and connected_since only when the answer has it, so that an absent
// or null value keeps the stored one; info_fetched_at becomes `now`.
void merge_identity(TenantRecord& record, const BindingIdentity& identity, std::int64_t now);
// merge_identity, and last_seen_at copied as received (none included).
void merge_me_response(TenantRecord& record, const MeResponse& me, std::int64_t now);

// Each reads one whole answer body (UTF-8 text). Pure functions of the text.
std::expected<DataEnvelope<MeResponse>, json::JsonError> parse_me_envelope(std::string_view body);
std::expected<DataEnvelope<HelloResponse>, json::JsonError> parse_hello_envelope(std::string_view body);
std::expected<DataEnvelope<JobListResponse>, json::JsonError> parse_job_list_envelope(std::string_view body);

json::Status read_value(json::Reader& r, CompanyRef& out);
json::Status read_value(json::Reader& r, DeviceRef& out);
json::Status read_value(json::Reader& r, MeResponse& out);
json::Status read_value(json::Reader& r, HelloResponse& out);
json::Status read_value(json::Reader& r, WireJob& out);
json::Status read_value(json::Reader& r, JobListResponse& out);

template <class T>
json::Status read_value(json::Reader& r, DataEnvelope<T>& out) {
    return r.object("DataEnvelope", {json::req("data", out.data)});
}

}  // namespace proxy_core::records
