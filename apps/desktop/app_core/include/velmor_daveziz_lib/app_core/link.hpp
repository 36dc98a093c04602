// The link status and account list the front end polls, and the two ways the user nudges the
// running engine's cloud links.
//
// Contract:
// - `link_status` and `list_bindings` never fail: unreadable stores show as empty or absent values.
//   A row exists per stored binding and per account record that has no binding: an account whose
//   tokens were purged because a token refresh was refused for good keeps its row, with
//   `last_exit` "reonboarding_required", never connected or connecting, until it is activated
//   again or logged out; the installation stays paired meanwhile. A credential store that cannot
//   be read shows no rows at all.
// - Rows stand in the order of the configuration's account records (the order of activation; a
//   record is only ever appended or removed), then the bindings without a record in stored order.
//   So an account keeps its place from poll to poll, also when its tokens are purged, renewed or
//   given back by a new activation, and the pages built on the list do not jump.
// - `engine_running` is true while an engine sits in the slot and has not ended on its own (its
//   main loop ends once no account's link is left, every account waiting for a new activation).
// - `link_status` asks the data folder's watch (data_folder.hpp) whether the folder takes writes;
//   the watch itself decides how seldom it probes.
//   A row's details come from the first TenantRecord with its tenant id, its live state from the
//   link-status map, its counters from the queue.
// - The bindings come from the token store's kept copy (binding_cache.hpp), so a poll reads the
//   credential store only after the program changed it.
//   One call opens one read-only queue connection for all its figures, and reads config.bin through
//   the store's copy, so a poll decrypts the file only after it changed.
// - A config.bin that exists but cannot be read is named in the link status (`config_problem`, see
//   config_problem.hpp) and logged once, not at every poll.
// - `reconnect_account` does nothing while an engine start is under way; starts the engine when
//   none runs; otherwise wakes the account's link.
// - `poll_jobs_now` wakes every link of the running engine and records how many.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/records/config.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::app_core {

// One account the pages show; `bound` is false for an account that needs a new activation.
struct ShownAccount {
    std::string tenant_id;
    bool bound = true;
};
struct ShownAccounts {
    std::vector<ShownAccount> accounts;
    std::vector<proxy_core::records::TenantRecord> tenants;  // the configuration's account records
    // Why config.bin could not be read; none when it was read, absent or not looked at (a credential
    // store that cannot be read shows nothing).
    std::optional<proxy_core::config_store::ConfigStoreError> config_error;
};
// The accounts in the order the pages show them, with the account records they were taken from.
ShownAccounts shown_accounts(const state::AppCore& core);

std::vector<views::AccountRow> list_bindings(const state::AppCore& core, bool connecting_hint);
views::LinkStatus link_status(const state::AppCore& core, state::EngineSlot& slot);
asio::awaitable<std::expected<void, std::string>> reconnect_account(const state::AppCore& core, state::EngineSlot& slot,
                                                                    std::string tenant_id);
std::expected<void, std::string> poll_jobs_now(const state::AppCore& core, state::EngineSlot& slot);

}  // namespace velmor_daveziz_lib::app_core
