// The stored results as the results page sees them: the rows, one result's detail and folder,
// discarding a result that was not uploaded, and handing a result back to its account's upload
// worker to send the attachments the cloud did not accept.
//
// Contract:
// - A result id is accepted in every standard UUID form (hyphenated, 32 hex digits, in braces, as
//   "urn:uuid:", either case) and looked up by its hyphenated lower-case text. Before the id is
//   looked at, a queue database that does not exist answers "Ergebnis nicht gefunden" (nothing is
//   created); a database whose presence cannot be told is reported as that failure, not as absent.
//   An id that is no UUID answers "Ungültige Ergebnis-ID".
// - Every operation that reads the queue opens its own connection and closes it before it returns
//   (discard closes it before it deletes files and records the activity).
// - Stored JSON that does not parse never fails a view: counts become 0, lists empty, the patient
//   label absent. A device list that cannot be read makes the device ids stand in for the names.
// - Discarding deletes the row only while it is not uploaded; then each attachment goes through
//   config_store::remove_result_path, which removes a result folder only inside the real spool
//   directory and never follows a link. Removal failures are ignored.
// - Texts are the complete answers of the commands; a queue failure is the queue error's own text.
//   Log lines have the target velmor_daveziz_lib::app_core.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/queue/reader.hpp"
#include "proxy_core/queue/rows.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::app_core {

// Looked up by the device id as it lies in a row being read, without a copy of it.
struct DeviceIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};
// Device id to device name, for one listing.
using DeviceNames = std::unordered_map<std::string, std::string, DeviceIdHash, std::equal_to<>>;

// Newest first, at most `limit` rows.
std::expected<std::vector<views::ResultSummary>, std::string> list_results(const state::AppCore& core,
                                                                           std::uint32_t limit);
views::ResultSummary result_row(proxy_core::queue::ResultRow row, const DeviceNames& names);
// The rows of list_results(limit) as they lie in the queue, read over the polls' kept reader and
// each handed to `visit` while it is read (the view is valid during the call only). Fails as
// list_results does, with the same log line; the rows visited before a failure are to be dropped.
std::expected<void, std::string> visit_result_rows(
    const state::AppCore& core, std::uint32_t limit,
    const std::function<void(const proxy_core::queue::ResultView&)>& visit);
// What list_results shows of `row`, its device named from `names`, written into `out`: a record
// reused row after row keeps its buffers, so a listing allocates next to nothing per row.
void summarize_result(const proxy_core::queue::ResultView& row, const DeviceNames& names, views::ResultSummary& out);

// What list_results(limit) answers from: the queue as its kept reader sees it and the device names.
// A mark equal to the one taken before an earlier listing means that listing's answer holds now
// (commands::ResultList keeps it). None when it cannot be told (the queue or the devices not
// readable): then nothing may be kept.
struct ResultListMark {
    proxy_core::queue::ChangeMark queue;
    DeviceNames names;
    std::uint32_t limit = 0;
    friend bool operator==(const ResultListMark&, const ResultListMark&) = default;
};
std::optional<ResultListMark> result_list_mark(const state::AppCore& core, std::uint32_t limit);

std::expected<proxy_core::queue::ResultRow, std::string> load_result(const state::AppCore& core, std::string_view id);
std::expected<views::ResultDetail, std::string> result_detail(const state::AppCore& core, std::string_view id);
// The result's spool directory, when it exists as a directory.
std::expected<std::filesystem::path, std::string> result_folder(const state::AppCore& core, std::string_view id);

std::expected<void, std::string> discard_result(const state::AppCore& core, std::string_view id);

// Reads the result on the blocking pool, then hands it to the upload worker of its account while
// the engine slot is held for that one non-waiting call.
asio::awaitable<std::expected<void, std::string>> retry_result_attachments(const state::AppCore& core,
                                                                           state::EngineSlot& slot, std::string id);

// The name an attachment is shown by: its path's last component; none for a path without one
// (a bare root, a path ending in "..").
std::optional<std::string> attachment_name(std::string_view stored_path);

}  // namespace velmor_daveziz_lib::app_core
