/*
 * Decides which account a device result belongs to. A patient reference is first compared with the
 * device's open jobs, and a hit there settles it. Otherwise the accounts sharing the device
 * decide: none, a single one, or the one account that names this device for its lab requests.
 * Whatever is left is ambiguous.
 */
#include "proxy_core/engine/matching.hpp"

#include <algorithm>

#include "proxy_core/engine/bookkeeping.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/records/job.hpp"

namespace proxy_core::engine {

namespace {

// A payload that does not parse, or holds something other than an exam order, counts as no match.
bool is_exam_for_patient(const std::string& payload_json, const std::string& patient) {
    auto payload = records::parse_job_payload(payload_json);
    if (!payload) return false;
    const auto* order = std::get_if<records::ExamOrder>(&*payload);
    return order != nullptr && order->patient.nummer == patient;
}

}  // namespace

AccountMatch match_open_jobs(const connectors::DeviceResult& result, const records::DeviceConfig* device,
                             const std::vector<queue::JobRow>& open_jobs,
                             const std::vector<records::TenantRecord>& tenants, const BoundTenants& bound) {
    const auto candidates = accounts_for_device(device, tenants, bound);
    const auto is_candidate = [&](const std::string& tenant_id) {
        return std::find(candidates.begin(), candidates.end(), tenant_id) != candidates.end();
    };

    const auto unbound = std::find_if(open_jobs.begin(), open_jobs.end(), [&](const queue::JobRow& row) {
        return row.device_id == result.device_id && !row.tenant_id;
    });
    // Logged once per call, however many such rows there are; the loop below skips them all.
    if (unbound != open_jobs.end()) {
        VELMOR_LOG_WARN(kLogTarget, "Auftragszeile ohne Bindung bei der Zuordnung übersprungen",
                        {"code", "job_row_without_binding"}, {"device_id", result.device_id});
    }
    // The job decides before the sharing: a result of a job that was delivered is that job's, also
    // when the device's sharing with its account was withdrawn after its request reached the device.
    if (result.patient_ref) {
        // The first matching row wins, so with two open jobs for one patient the order of
        // `open_jobs` decides.
        for (const auto& row : open_jobs) {
            if (row.device_id != result.device_id || !row.tenant_id) continue;
            if (!is_exam_for_patient(row.payload_json, *result.patient_ref)) continue;
            if (is_candidate(*row.tenant_id)) return {AccountMatch::Matched{*row.tenant_id, row.uuid}};
            return {AccountMatch::SharingWithdrawn{*row.tenant_id, row.uuid}};
        }
    }
    if (candidates.empty()) return {AccountMatch::NotShared{}};
    if (candidates.size() == 1) return {AccountMatch::Single{candidates.front()}};
    if (device != nullptr) {
        // With candidates A and B, if only A names this device the result goes to A; if both or
        // neither do, it ends as `Ambiguous{2}`.
        std::vector<std::string> targets;
        for (const auto& record : tenants) {
            if (is_candidate(record.tenant_id) && record.lab_request_device_id == device->id)
                targets.push_back(record.tenant_id);
        }
        if (targets.size() == 1) return {AccountMatch::LabTarget{targets.front()}};
    }
    return {AccountMatch::Ambiguous{candidates.size()}};
}

}  // namespace proxy_core::engine
