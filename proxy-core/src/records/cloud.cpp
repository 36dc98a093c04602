/*
 * Reads cloud answers from JSON and folds the identity they carry into a stored tenant record. The
 * parse functions name an envelope type and leave the rest to json::parse; the read_value
 * overloads say which keys each nested record takes. merge_me_response builds on merge_identity,
 * and both get the time from the caller, so no clock is read here.
 */
#include "proxy_core/records/cloud.hpp"

#include <string_view>
#include <utility>

namespace proxy_core::records {

// Empty both when the identity has no company and when the company came without a uuid; the caller
// cannot tell the two apart.
std::optional<std::string> company_uuid_of(const BindingIdentity& identity) {
    if (!identity.company) return std::nullopt;
    return identity.company->uuid;
}

// An absent field means no news, not a deletion: if the answer brings a company with a uuid but no
// name, the record keeps the name it had. Stored identity values can therefore be replaced through
// here but not cleared.
void merge_identity(TenantRecord& record, const BindingIdentity& identity, std::int64_t now) {
    if (identity.company) {
        if (identity.company->uuid) record.company_uuid = identity.company->uuid;
        if (identity.company->name) record.company_name = identity.company->name;
    }
    if (identity.device) {
        if (identity.device->id) record.device_id = identity.device->id;
        if (identity.device->name) record.device_name = identity.device->name;
    }
    if (identity.connected_since) record.connected_since = identity.connected_since;
    // Set even when the identity brought nothing, so it tells when an answer was last merged, not
    // when a value last changed.
    record.info_fetched_at = now;
}

void merge_me_response(TenantRecord& record, const MeResponse& me, std::int64_t now) {
    merge_identity(record, me.identity, now);
    // Unlike the identity fields this one is copied without a check, so an answer that lacks it
    // empties the stored value.
    record.last_seen_at = me.last_seen_at;
}

json::Status read_value(json::Reader& r, CompanyRef& out) {
    return r.object("CompanyRef", {json::opt("uuid", out.uuid), json::opt("name", out.name)});
}

json::Status read_value(json::Reader& r, DeviceRef& out) {
    return r.object("DeviceRef", {json::opt("id", out.id), json::opt("name", out.name)});
}

namespace {

// The identity's keys sit in the same object as the record's own key, so one field table holds
// both; a repeat of either kind is a duplicate, an absent one is none.
json::Status read_with_identity(json::Reader& r, std::string_view record, BindingIdentity& identity, json::Field own) {
    // own is bound to a field of the caller's output record, so one pass over the object fills the
    // identity and that field together.
    return r.object(record, {
                                json::opt("company", identity.company),
                                json::opt("device", identity.device),
                                json::opt("connected_since", identity.connected_since),
                                std::move(own),
                            });
}

}  // namespace

json::Status read_value(json::Reader& r, MeResponse& out) {
    return read_with_identity(r, "MeResponse", out.identity, json::opt("last_seen_at", out.last_seen_at));
}

json::Status read_value(json::Reader& r, HelloResponse& out) {
    return read_with_identity(r, "HelloResponse", out.identity, json::opt("ok", out.ok));
}

// A job without job_id or payload is refused, while a missing status or created_at is just left
// empty.
json::Status read_value(json::Reader& r, WireJob& out) {
    return r.object("WireJob", {
                                   json::req("job_id", out.job_id),
                                   json::opt("status", out.status),
                                   json::req("payload", out.payload),
                                   json::opt("created_at", out.created_at),
                               });
}

json::Status read_value(json::Reader& r, JobListResponse& out) {
    return r.object("JobListResponse", {json::req("jobs", out.jobs)});
}

std::expected<DataEnvelope<MeResponse>, json::JsonError> parse_me_envelope(std::string_view body) {
    return json::parse<DataEnvelope<MeResponse>>(body);
}

std::expected<DataEnvelope<HelloResponse>, json::JsonError> parse_hello_envelope(std::string_view body) {
    return json::parse<DataEnvelope<HelloResponse>>(body);
}

std::expected<DataEnvelope<JobListResponse>, json::JsonError> parse_job_list_envelope(std::string_view body) {
    return json::parse<DataEnvelope<JobListResponse>>(body);
}

}  // namespace proxy_core::records
