// Assigning a result to a cloud customer by hand, and the customer search the user picks from.
//
// Contract:
// - `assign_result` reads the id in any accepted UUID form ("Ungültige Ergebnis-ID" otherwise, before
//   any file is touched), opens the queue (creating it when missing), reads the row, and stores the
//   customer with the queue's own conditions (not uploaded; pending or open, or a rejected upload),
//   so a row the upload worker changed meanwhile is left alone and the text follows the row read
//   before. The queue connection is closed before the activity `result_assigned_manually` is
//   recorded and the engine slot is locked; the slot is held only while the result is handed to the
//   account's upload worker. A stopped engine queues nothing and the assignment still succeeds.
// - `search_customers` trims Unicode white space from the query; fewer than three characters (code
//   points, not bytes) answer an empty list and send nothing. Otherwise it reads the account's
//   tokens (a store that cannot be read is that failure, never "not connected"), builds a client of
//   its own, refreshes proactively, searches, and after a 401 refreshes once and searches once more.
//   It holds no lock of the core while it talks to the cloud and records no activity.
// - Transport texts are logged and answered without the query of any address in them: the query
//   carries what the user typed (patient names, numbers).
// - Log lines have the target velmor_daveziz_lib::app_core and never carry a token or the query.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/records/customer.hpp"
#include "proxy_core/cloud/error.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"

namespace velmor_daveziz_lib::app_core {

asio::awaitable<std::expected<void, std::string>> assign_result(const state::AppCore& core, state::EngineSlot& slot,
                                                                std::string result_id,
                                                                proxy_core::records::CustomerHit hit);

asio::awaitable<std::expected<std::vector<proxy_core::records::CustomerHit>, std::string>> search_customers(
    const state::AppCore& core, std::string tenant_id, std::string query);

// The user's text for a failed search; writes one warn line with the tenant id.
std::string customer_search_error_text(std::string_view tenant_id, const proxy_core::cloud::RefreshError& error);

// `text` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

// `text` with the query and fragment cut from every http:// or https:// address in it.
std::string without_address_queries(std::string_view text);

}  // namespace velmor_daveziz_lib::app_core
