/*
 * Keeps each account's link state in one map under one mutex: writers create the entry on first
 * use, and readers get a copy, or nothing for an account never written.
 */
#include "proxy_core/engine/link_status.hpp"

namespace proxy_core::engine {

std::string_view as_str(LinkExit exit) {
    switch (exit) {
        case LinkExit::Revoked: return "revoked";
        case LinkExit::ReonboardingRequired: return "reonboarding_required";
    }
    return "revoked";
}

// The caller must already hold `mutex_`, and use the returned reference only while holding it.
LinkState& LinkStatusMap::entry_locked(std::string_view tenant_id) {
    auto it = states_.find(tenant_id);
    if (it == states_.end()) it = states_.emplace(std::string(tenant_id), LinkState{}).first;
    return it->second;
}

void LinkStatusMap::set_connected(std::string_view tenant_id, bool connected) {
    std::lock_guard lock(mutex_);
    LinkState& state = entry_locked(tenant_id);
    state.connected = connected;
    state.reported = true;
    // Only a new connection clears the exit: after `set_exit`, a `set_connected(false)` still
    // leaves the reason readable.
    if (connected) state.last_exit.reset();
}

// Leaves `reported` untouched, so a contact time alone does not count as a reported connection
// state.
void LinkStatusMap::set_last_contact(std::string_view tenant_id, std::int64_t unix_seconds) {
    std::lock_guard lock(mutex_);
    entry_locked(tenant_id).last_contact = unix_seconds;
}

void LinkStatusMap::set_exit(std::string_view tenant_id, LinkExit exit) {
    std::lock_guard lock(mutex_);
    LinkState& state = entry_locked(tenant_id);
    state.last_exit = exit;
    state.connected = false;
    state.reported = true;
}

std::optional<LinkState> LinkStatusMap::get(std::string_view tenant_id) const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(tenant_id);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

}  // namespace proxy_core::engine
