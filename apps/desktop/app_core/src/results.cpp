/*
 * Lists, shows, discards and resends the results stored in the queue database. The list is read
 * through the core's shared reader and summed up row by row, while work on a single result opens a
 * connection of its own after checking that the database exists and the id is valid. Device names
 * come from the configuration and are added after the rows are read, so a slow or broken
 * configuration does not hold the reader. Discarding deletes the database row before the files,
 * and resending hands the result to the engine in the slot. Stored JSON that cannot be parsed
 * leaves its part of the view empty instead of failing the request.
 */
#include "velmor_daveziz_lib/app_core/results.hpp"
#include "proxy_core/util/system_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/config_store/removal.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/records/result.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"

namespace velmor_daveziz_lib::app_core {

namespace fs = std::filesystem;
namespace config_store = proxy_core::config_store;
namespace queue = proxy_core::queue;
namespace records = proxy_core::records;
using proxy_core::util::Uuid;
using proxy_core::event_log::EventLevel;

namespace {

// Used for a missing database and for a missing row alike, so callers see one answer for both.
constexpr std::string_view kNotFound = "Ergebnis nicht gefunden";

// Owns the connection together with the checked id; the connection lasts as long as this object,
// which is what lets discard_result close it by ending a block.
struct OpenedResult {
    queue::Queue queue;
    Uuid id;
};

// Steps shared by every operation on one stored result: the database must exist before the id is
// looked at, then the id must be a UUID, then a connection of our own is opened. `open_failed` is
// the log line's prefix, which names the operation. Only a database that is truly absent counts
// as "not found": one whose presence cannot be told (a data directory that cannot be searched) is
// a failure to open it, never an empty queue.
std::expected<OpenedResult, std::string> open_result(const state::AppCore& core, std::string_view id_text,
                                                     std::string_view open_failed) {
    std::error_code ec;
    const fs::file_status status = fs::status(core.queue_path, ec);
    // Tested before the error code, because for a missing path this overload may set the code too.
    // The other order would report an absent database as unreadable.
    if (status.type() == fs::file_type::not_found) return std::unexpected(std::string(kNotFound));
    if (ec) {
        const std::string text = fmt::format("Warteschlange nicht lesbar: {}", proxy_core::util::system_text(ec));
        VELMOR_LOG_ERROR(kTarget, fmt::format("{}{}", open_failed, text),
                         {"error", proxy_core::util::system_detail(ec)});
        return std::unexpected(text);
    }
    const std::optional<Uuid> id = Uuid::parse(id_text);
    if (!id) return std::unexpected(std::string("Ungültige Ergebnis-ID"));
    auto opened = queue::Queue::open(core.queue_path);
    if (!opened) {
        const std::string text = opened.error().display();
        VELMOR_LOG_ERROR(kTarget, fmt::format("{}{}", open_failed, text));
        return std::unexpected(text);
    }
    return OpenedResult{std::move(*opened), *id};
}

// Separates a failed read from a read that found nothing, and moves the row out so that it can
// outlive the connection.
std::expected<queue::ResultRow, std::string> read_row(queue::Queue& q, const Uuid& id) {
    auto row = q.get_result(id);
    if (!row) return std::unexpected(row.error().display());
    if (!*row) return std::unexpected(std::string(kNotFound));
    return std::move(**row);
}

// The one place that ties a result to its spool folder: the folder is named by the result's id.
// result_detail and result_folder both rely on it.
fs::path folder_of(const state::AppCore& core, const Uuid& id) {
    return core.spool_dir / proxy_core::util::path_from_utf8(id.to_string());
}

// A path that cannot be examined counts as no directory, and nothing is thrown.
bool is_existing_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Passes a failure on, unlike device_names below. result_list_mark needs to know about it, while
// the list itself can go on without names.
std::expected<DeviceNames, config_store::ConfigStoreError> read_device_names(const state::AppCore& core) {
    auto loaded = config_store::load_without_tenants_cached(*core.config_handle);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    DeviceNames names;
    for (auto& device : loaded->first) names.emplace(std::move(device.id), std::move(device.name));
    return names;
}

// Gives an empty map when the configuration cannot be read, and the list then shows device ids in
// place of names.
DeviceNames device_names(const state::AppCore& core) {
    auto names = read_device_names(core);
    if (!names) {
        VELMOR_LOG_WARN(kTarget, fmt::format("Gerätenamen konnten nicht gelesen werden: {}", names.error().display()));
        return {};
    }
    return std::move(*names);
}

}  // namespace

// Reduces a stored path to the name to show. "a/scan.pdf" gives "scan.pdf", "a/b/" and "a/b/."
// both give "b", while "a/.." and a bare root give nothing.
std::optional<std::string> attachment_name(std::string_view stored_path) {
    // The last named component, as a path's file name is understood when "." steps do not count
    // and a trailing separator names the directory before it.
    std::optional<fs::path> last;
    // relative_path() returns a path of its own, which the loop keeps alive until it ends. The
    // part is copied into last because its source is gone afterwards.
    for (const fs::path& part : proxy_core::util::path_from_utf8(stored_path).relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (!last || *last == "..") return std::nullopt;
    return proxy_core::util::to_valid_utf8(last->string());
}

namespace {

void set_text(std::string& to, std::string_view from) { to.assign(from); }

// The text kept where the record held one before, so its buffer serves the next row too.
void set_text(std::optional<std::string>& to, const std::optional<std::string_view>& from) {
    // An empty source must clear the target, or the text of the row before would remain in a
    // reused record.
    if (!from) {
        to.reset();
    } else if (to) {
        to->assign(*from);
    } else {
        to.emplace(*from);
    }
}

// Returns a view into either the map or the id passed in, so both must stay alive while it is
// used. A device that is no longer configured appears under its id.
std::string_view device_name_of(std::string_view device_id, const DeviceNames& names) {
    const auto name = names.find(device_id);
    return name != names.end() ? std::string_view(name->second) : device_id;
}

void log_unreadable_rows(const queue::QueueError& error) {
    VELMOR_LOG_ERROR(kTarget, fmt::format("Ergebnisse konnten nicht gelesen werden: {}", error.display()));
}

}  // namespace

// Fills a record that may still hold the previous row, as it does in list_results. Each field
// therefore has to be written or cleared on every path; a new optional field that is set only when
// present would show one result's data under another.
void summarize_result(const queue::ResultView& row, const DeviceNames& names, views::ResultSummary& out) {
    out.result_id = row.uuid;
    set_text(out.tenant_id, row.tenant_id);
    set_text(out.device_id, row.device_id);
    set_text(out.device_name, device_name_of(row.device_id, names));
    out.created_at = row.created_at;
    out.uploaded_at = row.uploaded_at;
    set_text(out.match_state, row.match_state.as_str());
    out.value_count = views::count_value_list(row.values_json);
    out.attachment_count = views::count_value_list(row.attachments_json);
    if (row.patient_match_json) {
        // Reuses the strings of the previous row if there are any and creates them otherwise. If
        // the patient cannot be read, both are cleared below, so no leftover or half-filled pair
        // is shown.
        std::string& label = out.patient_label ? *out.patient_label : out.patient_label.emplace();
        std::string& born = out.patient_geburtsdatum ? *out.patient_geburtsdatum : out.patient_geburtsdatum.emplace();
        if (!views::read_result_patient(*row.patient_match_json, label, born)) {
            out.patient_label.reset();
            out.patient_geburtsdatum.reset();
        }
    } else {
        out.patient_label.reset();
        out.patient_geburtsdatum.reset();
    }
    set_text(out.patient_ref, row.patient_ref);
    set_text(out.customer_label, row.customer_label);
    set_text(out.customer_url, row.customer_url);
    set_text(out.upload_error, row.upload_error);
    // Cleared up front, so missing or unreadable JSON ends in an empty list and not in the
    // previous row's files.
    out.skipped_files.clear();
    if (row.skipped_files_json) {
        if (auto skipped = records::parse_skipped_files(*row.skipped_files_json))
            out.skipped_files = std::move(*skipped);
    }
}

// The view points into row, which lives until the return, and the summary holds copies, so nothing
// returned refers back to the row.
views::ResultSummary result_row(queue::ResultRow row, const DeviceNames& names) {
    views::ResultSummary out;
    summarize_result(queue::ResultView::of(row), names, out);
    return out;
}

// Calls visit for each row while the reader is leased. The callback should be brief, copy what it
// wants to keep, and not ask for the reader again. After an error the caller should drop what it
// has gathered, as rows may have been visited before the failure.
std::expected<void, std::string> visit_result_rows(const state::AppCore& core, std::uint32_t limit,
                                                   const std::function<void(const queue::ResultView&)>& visit) {
    // Over the polls' kept connection, held only for the read.
    const auto read = [&]() -> std::expected<void, queue::QueueError> {
        auto reader = core.queue_reader->lease();
        if (!reader) return std::unexpected(std::move(reader.error()));
        return (*reader)->visit_recent_results(limit, visit);
    }();
    if (!read) {
        log_unreadable_rows(read.error());
        return std::unexpected(read.error().display());
    }
    return {};
}

std::expected<std::vector<views::ResultSummary>, std::string> list_results(const state::AppCore& core,
                                                                           std::uint32_t limit) {
    // Each row is summed up while it is read, from the stored texts in place: nothing of a row is
    // copied that the list does not show. The devices are read after the rows, and not at all when
    // the rows cannot be read.
    std::vector<views::ResultSummary> out;
    // The limit comes from the caller and is no promise of that many rows. A limit of 50 reserves
    // 50, one of a million reserves 4096 and the vector grows if more rows really arrive.
    out.reserve(std::min<std::uint32_t>(limit, 4096));
    // One record serves all rows so that its string buffers are reused; push_back copies it, which
    // leaves those buffers in place.
    views::ResultSummary shown;
    // With no names to look up, the summaries first carry the device id as the name. A device "d1"
    // called "Room 2" is listed as "d1" until the loop at the end puts "Room 2" in.
    const DeviceNames none;
    auto read = visit_result_rows(core, limit, [&](const queue::ResultView& row) {
        summarize_result(row, none, shown);
        out.push_back(shown);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // Read after the lease has ended, so loading the configuration does not keep the shared reader
    // occupied.
    const DeviceNames names = device_names(core);
    for (auto& summary : out) summary.device_name = std::string(device_name_of(summary.device_id, names));
    return out;
}

// Collects what the list depends on: the state of the queue, the device names and the limit. No
// value means that the state could not be established, and a list fetched earlier cannot be judged
// by it.
std::optional<ResultListMark> result_list_mark(const state::AppCore& core, std::uint32_t limit) {
    std::optional<queue::ChangeMark> queue_mark;
    {
        // The block ends the lease before the configuration is read below.
        auto reader = core.queue_reader->lease();
        if (!reader) return std::nullopt;
        auto mark = (*reader)->change_mark();
        if (!mark) return std::nullopt;
        queue_mark = *mark;
    }
    // Without a device list the listing logs its failure and shows ids: such an answer is not kept.
    auto names = read_device_names(core);
    if (!names) return std::nullopt;
    return ResultListMark{*queue_mark, std::move(*names), limit};
}

// Opens a connection for one read and closes it on return; the row handed back owns its data. The
// three operations that only need to look at a result share it.
std::expected<queue::ResultRow, std::string> load_result(const state::AppCore& core, std::string_view id) {
    auto opened = open_result(core, id, "Ergebnis: Warteschlange konnte nicht geöffnet werden: ");
    if (!opened) return std::unexpected(std::move(opened.error()));
    return read_row(opened->queue, opened->id);
}

// Fails if the row cannot be loaded, but not over its contents: unreadable values or attachments
// are left empty and the rest is still shown.
std::expected<views::ResultDetail, std::string> result_detail(const state::AppCore& core, std::string_view id) {
    auto row = load_result(core, id);
    if (!row) return std::unexpected(std::move(row.error()));
    views::ResultDetail detail;
    if (auto values = records::parse_measurements(row->values_json)) detail.values = std::move(*values);
    if (auto paths = records::parse_string_list(row->attachments_json)) {
        for (const auto& path : *paths) {
            // Paths without a usable name are passed over, so the list can be shorter than the
            // stored one: of "a/x.pdf" and "a/.." just "x.pdf" remains.
            if (auto name = attachment_name(path)) detail.attachments.push_back(std::move(*name));
        }
    }
    detail.folder_available = is_existing_directory(folder_of(core, row->uuid));
    return detail;
}

// Checks the folder afresh instead of relying on folder_available from an earlier result_detail,
// since the folder may have been removed in between.
std::expected<fs::path, std::string> result_folder(const state::AppCore& core, std::string_view id) {
    auto row = load_result(core, id);
    if (!row) return std::unexpected(std::move(row.error()));
    fs::path folder = folder_of(core, row->uuid);
    if (!is_existing_directory(folder)) {
        return std::unexpected(std::string("Das Verzeichnis dieses Ergebnisses ist nicht mehr vorhanden"));
    }
    return folder;
}

// Deletes one result that was not uploaded, first its row and then its files. If the delete fails,
// the files are left alone, so a row that stays still has them.
std::expected<void, std::string> discard_result(const state::AppCore& core, std::string_view id) {
    queue::ResultRow row;
    // No value means that the delete matched no row; a list, even an empty one, means that the row
    // is gone and names the files to remove.
    std::optional<std::vector<fs::path>> deleted;
    {
        auto opened = open_result(core, id, "Verwerfen: Warteschlange konnte nicht geöffnet werden: ");
        if (!opened) return std::unexpected(std::move(opened.error()));
        auto read = read_row(opened->queue, opened->id);
        if (!read) return std::unexpected(std::move(read.error()));
        row = std::move(*read);
        // The delete carries the condition "not uploaded" itself, so an upload that finished
        // since the read above keeps its row.
        auto discarded = opened->queue.discard_result(opened->id);
        if (!discarded) {
            const std::string text = discarded.error().display();
            VELMOR_LOG_ERROR(kTarget, fmt::format("Verwerfen fehlgeschlagen: {}", text));
            return std::unexpected(text);
        }
        // Taken out of the block together with row, because the messages and the file removal need
        // both after the connection has closed.
        deleted = std::move(*discarded);
    }  // the connection is closed before any file is touched
    if (!deleted) {
        return std::unexpected(
            std::string(row.uploaded_at ? "Ergebnis ist bereits hochgeladen" : "Ergebnis liegt nicht mehr vor"));
    }
    for (const auto& path : *deleted) config_store::remove_result_path(path, core.spool_dir);
    const std::string message = fmt::format("Ergebnis verworfen (Gerät {})", row.device_id);
    // A result with an account is recorded under that account; one that was never assigned goes to
    // the general log.
    if (row.tenant_id) {
        core.event_log_handle->push_for_tenant(*row.tenant_id, EventLevel::Info, "result_discarded_manually", message);
    } else {
        core.event_log_handle->push(EventLevel::Info, "result_discarded_manually", message);
    }
    return {};
}

// Has the engine send a result again when files of it were skipped and can be retried. The load,
// the account check and the check for such files all come before the slot is locked, so the mutex
// is held for the hand-over alone.
asio::awaitable<std::expected<void, std::string>> retry_result_attachments(const state::AppCore& core,
                                                                           state::EngineSlot& slot, std::string id) {
    // SQLite off the runtime's threads.
    auto read = [core, id = std::move(id)] { return load_result(core, id); };
    auto loaded = co_await proxy_core::async::run_blocking(std::move(read));
    // Two failures are possible here: the blocking call itself may fail, which is handled first,
    // or it ran and load_result returned an error, which is checked after the move.
    if (!loaded) co_return std::unexpected(std::string(proxy_core::async::display_text(loaded.error())));
    auto row = std::move(*loaded);
    if (!row) co_return std::unexpected(std::move(row.error()));
    // The upload is queued under an account's id, so a result without one has nowhere to go.
    if (!row->tenant_id) co_return std::unexpected(std::string("Ergebnis gehört zu keinem Account"));
    if (!queue::has_retryable_skipped_file(row->skipped_files_json)) {
        co_return std::unexpected(std::string("Für dieses Ergebnis steht kein Anhang zum erneuten Senden an"));
    }
    // Stays false when there is no engine as well as when the engine does not accept the upload;
    // the user gets the same answer for both.
    bool queued = false;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.engine) queued = slot.engine->queue_upload(*row->tenant_id, row->uuid);
    }
    if (!queued) co_return std::unexpected(std::string("Der Account dieses Ergebnisses ist gerade nicht verbunden"));
    // Records that the upload was queued. Its outcome is not known at this point and is not
    // awaited.
    core.event_log_handle->push_for_tenant(*row->tenant_id, EventLevel::Info, "result_attachments_retried",
                                           "Nicht übernommene Anhänge eines Ergebnisses erneut geschickt");
    co_return std::expected<void, std::string>{};
}

}  // namespace velmor_daveziz_lib::app_core
