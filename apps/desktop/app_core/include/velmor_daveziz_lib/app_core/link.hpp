// The link status and account list the front end polls, and the two ways the user nudges the
// running engine's cloud links.
//
// Contract:
// - `link_status` and `list_bindings` never fail: unreadable stores show as empty or absent values.
//   A row exists per stored binding, in stored order; its details come from the first TenantRecord
//   with its tenant id, its live state from the link-status map, its counters from the queue.
//   One call opens one read-only queue connection for all its figures, and reads config.bin through
//   the store's copy, so a poll decrypts the file only after it changed.
// - `reconnect_account` does nothing while an engine start is under way; starts the engine when
//   none runs; otherwise wakes the account's link.
// - `poll_jobs_now` wakes every link of the running engine and records how many.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/records/command_results.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"

namespace velmor_daveziz_lib::app_core {

std::vector<proxy_core::records::AccountRow> list_bindings(const state::AppCore& core, bool connecting_hint);
proxy_core::records::LinkStatus link_status(const state::AppCore& core, state::EngineSlot& slot);
asio::awaitable<std::expected<void, std::string>> reconnect_account(const state::AppCore& core,
                                                                    state::EngineSlot& slot,
                                                                    std::string tenant_id);
std::expected<void, std::string> poll_jobs_now(const state::AppCore& core, state::EngineSlot& slot);

}  // namespace velmor_daveziz_lib::app_core
