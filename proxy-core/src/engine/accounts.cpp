/*
 * Works out which accounts and devices belong together from the configured tenants, the set of
 * bound tenant ids and the devices' sharing lists. The functions keep no state and leave their
 * inputs unchanged: filtered records are copies in the order of the input. Sharing is matched by
 * company UUID, whereas binding is matched by tenant id, so accounts_for_device first narrows to
 * bound records and then compares companies.
 */
#include "proxy_core/engine/accounts.hpp"

#include <algorithm>

namespace proxy_core::engine {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Without a company UUID the payload still carries version and poll interval but no devices.
// Otherwise a device is listed only if its sharing list names the company; an empty list hides it
// here.
records::HelloPayload build_hello_payload(const std::vector<EngineDevice>& devices,
                                          const std::optional<std::string>& company_uuid, std::string_view app_version,
                                          std::uint64_t poll_interval_seconds) {
    records::HelloPayload payload;
    payload.app_version = std::string(app_version);
    payload.poll_interval_seconds = poll_interval_seconds;
    if (!company_uuid) return payload;
    for (const EngineDevice& device : devices) {
        if (!contains(device.config.shared_with, *company_uuid)) continue;
        payload.devices.push_back(
            records::HelloDevice{device.config.id, device.config.name, device.kind, device.capabilities, true});
    }
    return payload;
}

SourceMap gdt_device_map(const std::vector<EngineDevice>& devices) {
    SourceMap sources;
    for (const EngineDevice& device : devices) {
        if (device.kind == "gdt") sources[device.config.id] = "gdt";
    }
    return sources;
}

std::vector<std::string> tenant_ids(const std::vector<records::TenantRecord>& tenants) {
    std::vector<std::string> ids;
    ids.reserve(tenants.size());
    for (const auto& tenant : tenants) ids.push_back(tenant.tenant_id);
    return ids;
}

std::vector<records::TenantRecord> bound_records(const std::vector<records::TenantRecord>& tenants,
                                                 const BoundTenants& bound) {
    std::vector<records::TenantRecord> kept;
    for (const auto& tenant : tenants) {
        if (bound.contains(tenant.tenant_id)) kept.push_back(tenant);
    }
    return kept;
}

// A tenant without a company UUID never matches. Whether the records are bound is not checked, so
// the caller must filter them first.
std::vector<std::string> tenants_sharing_device(const std::vector<records::TenantRecord>& bound_records,
                                                const std::vector<std::string>& shared_with) {
    std::vector<std::string> ids;
    for (const auto& tenant : bound_records) {
        if (tenant.company_uuid && contains(shared_with, *tenant.company_uuid)) ids.push_back(tenant.tenant_id);
    }
    return ids;
}

std::vector<std::string> bound_list(const BoundTenants& bound) { return {bound.begin(), bound.end()}; }

// An account that is bound does not count as waiting, even if its record still has the flag set.
BoundTenants waiting_accounts(const std::vector<records::TenantRecord>& tenants, const BoundTenants& bound) {
    BoundTenants waiting;
    for (const auto& tenant : tenants) {
        if (tenant.awaiting_reactivation && !bound.contains(tenant.tenant_id)) waiting.insert(tenant.tenant_id);
    }
    return waiting;
}

std::vector<records::TenantRecord> engine_records(const std::vector<records::TenantRecord>& tenants,
                                                  const BoundTenants& bound) {
    std::vector<records::TenantRecord> kept;
    for (const auto& tenant : tenants) {
        if (bound.contains(tenant.tenant_id)) {
            kept.push_back(tenant);
            // Clears the flag on the copy only, so a bound account never appears as waiting in the
            // result. Unbound records are kept with the flag set and dropped without it.
            kept.back().awaiting_reactivation = false;
        } else if (tenant.awaiting_reactivation) {
            kept.push_back(tenant);
        }
    }
    return kept;
}

std::vector<std::string> accounts_for_device(const records::DeviceConfig* device,
                                             const std::vector<records::TenantRecord>& tenants,
                                             const BoundTenants& bound) {
    // The fallback below counts bound accounts only: with two configured and one bound it can
    // apply, with two bound an empty sharing list yields no account.
    const auto candidates = bound_records(tenants, bound);
    std::vector<std::string> ids;
    if (device != nullptr) ids = tenants_sharing_device(candidates, device->shared_with);
    // A practice with one account rarely fills in the sharing lists: a device that names nobody (or
    // is no longer configured) serves that one account. A list that names only others does not.
    if (ids.empty() && candidates.size() == 1 && (device == nullptr || device->shared_with.empty())) {
        ids.push_back(candidates.front().tenant_id);
    }
    return ids;
}

// 400 and 422 are final; 404, 408 and 429 are excepted, and 500 lies outside the range.
bool is_final_client_error(std::uint16_t status) {
    return status >= 400 && status <= 499 && status != 404 && status != 408 && status != 429;
}

}  // namespace proxy_core::engine
