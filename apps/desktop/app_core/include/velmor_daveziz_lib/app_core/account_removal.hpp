// Disconnecting one account from this installation and resetting all local data, with the two
// previews the front end shows before it asks the user to confirm either.
//
// Contract:
// - The previews only read: no log line, no activity, no lock, nothing created. Without a queue
//   database both numbers are 0 (and so for an account that never had a job). A count that cannot
//   be read is answered as the queue's error text, never as 0: the user decides on these numbers
//   whether data may be thrown away.
// - `logout_account` refuses an account without a stored binding with "Dieser Account ist auf
//   diesem Rechner nicht mehr verbunden. Es gibt nichts zu trennen." and changes nothing (a running
//   engine keeps running); a credential store that cannot be read is its own error, never "not
//   bound". Otherwise, in this order: the running engine is taken out of the slot and stopped; the
//   cloud is asked to forget this device (at most 15 s, refreshes included); the account is removed
//   locally (queue rows, spool files, account record, binding) whether the cloud confirmed or not;
//   `binding_logged_out` is recorded; the engine is started again for the accounts still bound.
//   An unconfirmed server logout is the warn activity `binding_logout_unconfirmed`; its cause goes
//   to the log only. When the queue cannot be opened or the local removal fails, what was removed
//   stays removed, the error's text is returned, and the engine is started again all the same
//   before: one account's failed logout must not leave the other accounts without their engine.
// - `reset_all_local_data` stops the engine, deletes queue.sqlite (with -wal and -shm), config.bin,
//   the bindings, the spool directory (made again, empty), the archive and the staged update, and
//   records `local_data_reset`. It sends nothing to the cloud, keeps the configuration file's key,
//   the log files and the activity log, and leaves the engine stopped. An installation that holds
//   nothing resets successfully all the same.
// - Blocking work (credential store, SQLite, files) runs on the blocking pool. The engine slot's
//   lock is held only for the take-out; no other lock is held across an await.
// - Log lines have the target velmor_daveziz_lib::app_core.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "velmor_daveziz_lib/state/app_state.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::app_core {

// How long a logout waits for the cloud to confirm, refreshes included.
inline constexpr std::chrono::seconds kServerLogoutLimit{15};

std::expected<views::RemovalPreview, std::string> account_logout_preview(const state::AppCore& core,
                                                                         const std::string& tenant_id);
std::expected<views::RemovalPreview, std::string> reset_preview(const state::AppCore& core);

// Asks the cloud to forget the device of these tokens, as a logout does (at most
// kServerLogoutLimit): none when it confirmed, else why not, for the log. Nothing local changes.
asio::awaitable<std::optional<std::string>> ask_cloud_to_forget(const state::AppCore& core,
                                                                const std::string& tenant_id,
                                                                proxy_core::records::TokenSet tokens);

asio::awaitable<std::expected<void, std::string>> logout_account(state::AppState& state, const state::AppCore& core,
                                                                 std::string tenant_id);
asio::awaitable<std::expected<void, std::string>> reset_all_local_data(state::AppState& state,
                                                                       const state::AppCore& core);

}  // namespace velmor_daveziz_lib::app_core
