// The start-up clean-ups: bring the local state in line with the bindings that really have tokens.
// The first three run before any account's tasks start, the fourth before the devices' tasks.
//
// Contract:
// - None can stop the engine start: each logs (target "proxy_core::engine") and, where the user
//   should know, records an activity, then returns. All are blocking (queue, configuration file,
//   spool directory): run them on the blocking pool.
// - An account whose record is marked as waiting for a new activation (the cloud refused its
//   tokens for good) is an account, not a remnant: its record stays, its open jobs stay open and its
//   results stay its own. The engine start passes the accounts that may keep jobs and results (the
//   bound ones and the waiting ones) to the second and third clean-up.
// - Re-binding never crosses practices: a result is given to an account only when it has no account
//   at all and is tied to no job, and exactly one account shares its device. A result of an account
//   that is gone, or tied to a job, stays where it is and is counted as not assignable (it goes
//   with its account when that account is removed).
// - The bound accounts come in as "known" or "could not be read". Only known bindings may decide
//   that an account is gone: with unreadable bindings the job clean-up changes nothing and says so,
//   instead of failing every open job of accounts that may well still be bound. The queue refuses to
//   fail jobs against an empty list of bound accounts, so with no binding at all the open jobs stay
//   as they are too (they time out in the ordinary way).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "proxy_core/token_store/token_store.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/engine/accounts.hpp"
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/queue/queue.hpp"

namespace proxy_core::engine {

using DeviceMap = std::map<std::string, records::DeviceConfig, std::less<>>;
// The accounts with tokens, or why they could not be read.
using KnownBindings = std::expected<BoundTenants, token_store::BindingReadError>;

inline constexpr std::string_view kUnboundJobError = "Account nicht mehr verbunden";

void drop_bindings_without_tokens(const config_store::ConfigStore& store, std::vector<records::TenantRecord>& tenants,
                                  const BoundTenants& bound);
void rebind_unbound_results(queue::Queue& queue, const DeviceMap& devices,
                            const std::vector<records::TenantRecord>& tenants, const BoundTenants& bound,
                            event_log::EventLog& events);
void close_jobs_without_binding(queue::Queue& queue, const KnownBindings& bound, event_log::EventLog& events,
                                std::int64_t now);
void sweep_spool_orphans(queue::Queue& queue, const std::filesystem::path& spool_dir);

}  // namespace proxy_core::engine
