// Which devices an account has, what its cloud link says about itself, and the small list
// operations the engine's start-up and bookkeeping share.
//
// Contract:
// - A device is shared with an account when the account's company uuid (learned from the cloud)
//   stands, exactly and case-sensitively, in the device's `shared_with` list. An account without a
//   company uuid has no devices. The same rule decides which accounts a device's results can belong
//   to (accounts_for_device), with one widening: a single bound account also takes the results of a
//   device that lists nobody.
// - The hello payloads are the cloud link's own map (`cloud::HelloPayloads`): the links read the very
//   map the engine writes; the lock is held for one read or one write (or one rewrite of all), never
//   across a wait.
// - Every list operation builds a new list and keeps the input order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/cloud/link.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/records/requests.hpp"

namespace proxy_core::engine {

// One configured device whose connector kind is registered.
struct EngineDevice {
    records::DeviceConfig config;
    std::string kind;  // a copy of config.connector
    records::Capabilities capabilities;
};

using BoundTenants = std::set<std::string, std::less<>>;

// appVersion, the platform's os, no osVersion, the poll interval, and the devices shared with
// `company_uuid` in device-list order (none without one), each with config_valid true.
records::HelloPayload build_hello_payload(const std::vector<EngineDevice>& devices,
                                          const std::optional<std::string>& company_uuid, std::string_view app_version,
                                          std::uint64_t poll_interval_seconds);

// Device id -> "gdt" for every device whose kind is exactly "gdt": the `source` of an upload.
using SourceMap = std::map<std::string, std::string, std::less<>>;
SourceMap gdt_device_map(const std::vector<EngineDevice>& devices);

std::vector<std::string> tenant_ids(const std::vector<records::TenantRecord>& tenants);
std::vector<records::TenantRecord> bound_records(const std::vector<records::TenantRecord>& tenants,
                                                 const BoundTenants& bound);
// The tenant id of each record whose company uuid is in `shared_with`, each record at most once.
std::vector<std::string> tenants_sharing_device(const std::vector<records::TenantRecord>& bound_records,
                                                const std::vector<std::string>& shared_with);
std::vector<std::string> bound_list(const BoundTenants& bound);
// The accounts of `tenants` that wait for a new activation: marked so, and without tokens.
BoundTenants waiting_accounts(const std::vector<records::TenantRecord>& tenants, const BoundTenants& bound);
// The records of the accounts this engine works for: the bound ones and the waiting ones, in order;
// a bound record's waiting mark (left by a purge that failed) does not count.
std::vector<records::TenantRecord> engine_records(const std::vector<records::TenantRecord>& tenants,
                                                  const BoundTenants& bound);
// The bound accounts a device's results may belong to, in account-list order: those whose company
// uuid the device's `shared_with` lists; with exactly one bound account, that account also when the
// device lists nobody or is not configured (null).
std::vector<std::string> accounts_for_device(const records::DeviceConfig* device,
                                             const std::vector<records::TenantRecord>& tenants,
                                             const BoundTenants& bound);

// A final refusal of an upload: 400..499 except 404, 408 and 429 (which may pass).
bool is_final_client_error(std::uint16_t status);

}  // namespace proxy_core::engine
