/*
 * Serves the job list of the desktop app: it turns queue rows into summaries, writes a job's
 * device file into a private folder, prepares the archive folder and deletes finished jobs. The
 * list is read through the core's shared reader, while the lookup of one job and the clearing go
 * through the queue path directly. Queue errors run through one helper that logs them with context
 * and returns the plain text for the caller. Other refusals, such as a malformed id or a job
 * without a file, return their text without a log line.
 */
#include "velmor_daveziz_lib/app_core/jobs.hpp"
#include "proxy_core/util/system_error.hpp"

#include <fmt/format.h>

#include <variant>

#include "proxy_core/connectors/gdt/archive.hpp"
#include "proxy_core/connectors/gdt/gdt_file.hpp"
#include "proxy_core/fsutil/entry.hpp"
#include "proxy_core/fsutil/private_dir.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/util/path_text.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"

namespace velmor_daveziz_lib::app_core {

namespace fs = std::filesystem;
namespace gdt = proxy_core::connectors::gdt;
namespace records = proxy_core::records;
using proxy_core::queue::Queue;
using proxy_core::queue::QueueError;

namespace {

constexpr std::string_view kJobFilesDir = "velmor-daveziz";
constexpr std::string_view kDefaultFileName = "EXPORT.GDT";

// Logs and converts in one step. The prefix goes to the log alone: with prefix "P" and error text
// "E" the log reads "P: E" and the caller gets "E".
std::string logged(std::string_view prefix, const QueueError& error) {
    VELMOR_LOG_ERROR(kTarget, fmt::format("{}: {}", prefix, error.display()));
    return error.display();
}

}  // namespace

// Takes the row by value so that its strings can be moved into the summary. The payload is
// summarized first and once; kind and both patient fields come from that one pass.
views::JobSummary job_row(proxy_core::queue::JobRow row) {
    views::PayloadSummary payload = views::summarize_job_payload(row.payload_json);
    return views::JobSummary{
        .job_id = row.uuid,
        .tenant_id = std::move(row.tenant_id),
        .created_at = row.created_at,
        .status = std::string(records::to_wire(row.status)),
        .kind = std::move(payload.kind),
        .patient_name = std::move(payload.patient_name),
        .patient_geburtsdatum = std::move(payload.patient_geburtsdatum),
        .error = std::move(row.error),
    };
}

// Keeps the order in which the queue returns the rows. One failure, in getting the reader or in
// reading, gives an error and no partial list.
std::expected<std::vector<views::JobSummary>, std::string> recent_jobs(const state::AppCore& core,
                                                                       std::uint32_t limit) {
    // Over the polls' kept connection, held only for the read.
    auto rows = [&]() -> std::expected<std::vector<proxy_core::queue::JobRow>, QueueError> {
        // The lease ends when this lambda returns, so the rows are converted below without keeping
        // other users of the reader waiting.
        auto reader = core.queue_reader->lease();
        if (!reader) return std::unexpected(std::move(reader.error()));
        return (*reader)->recent_jobs(limit);
    }();
    if (!rows) return std::unexpected(logged("Aufträge konnten nicht gelesen werden", rows.error()));
    std::vector<views::JobSummary> out;
    out.reserve(rows->size());
    for (auto& row : *rows) out.push_back(job_row(std::move(row)));
    return out;
}

// Chooses the base folder and touches no disk. With runtime_dir "/run/user/1000" on Linux the
// result is "/run/user/1000/velmor-daveziz"; with "run", or with no value, it is the same folder
// name under data_dir.
fs::path job_files_dir(const std::optional<std::string>& runtime_dir, const fs::path& data_dir) {
    // The runtime directory is the user's own by definition (0700, removed at logout); a relative
    // value is no such place.
    if (runtime_dir && !runtime_dir->empty()) {
        const fs::path runtime = proxy_core::util::path_from_utf8(*runtime_dir);
        // A relative path falls through to data_dir, as it would otherwise depend on the process's
        // working directory.
        if (proxy_core::util::is_absolute_path(runtime)) return runtime / kJobFilesDir;
    }
    return data_dir / kJobFilesDir;
}

// Writes the device file of one job to base_dir/<job id>/<sub-folders>/<name> and returns the path
// written. The job id as a folder keeps equal file names of different jobs apart. Calling it again
// for an unchanged job works out the same place, where replace_file takes over.
std::expected<fs::path, std::string> reveal_job_file(const state::AppCore& core, const std::string& job_id,
                                                     const fs::path& base_dir) {
    // The folder is later named from this parsed id and not from the caller's text, so nothing but
    // a well-formed UUID becomes part of the path.
    const auto id = proxy_core::util::Uuid::parse(job_id);
    if (!id) return std::unexpected(std::string("Ungültige Auftrags-ID"));
    auto job = Queue::get_job(core.queue_path, *id);
    if (!job) return std::unexpected(logged("Auftrag konnte nicht gelesen werden", job.error()));
    // Two levels are checked: the outer one tells that the lookup failed, the inner one that it
    // worked but found no such job.
    if (!*job) return std::unexpected(std::string("Auftrag nicht gefunden"));
    auto payload = records::parse_job_payload((*job)->payload_json);
    if (!payload) return std::unexpected(std::string("Der Auftrag ist nicht lesbar"));
    // get_if gives null when the payload holds another kind of order, which carries no file to
    // write.
    const auto* order = std::get_if<records::GdtFileOrder>(&*payload);
    if (!order) return std::unexpected(std::string("Dieser Auftrag enthält keine Gerätedatei"));

    const std::string corrupt = "Die Datei dieses Auftrags ist beschädigt";
    auto decoded = gdt::decode_gdt_file(order->file, kDefaultFileName);
    if (!decoded) return std::unexpected(corrupt);
    // The name may hold sub-folders ("/" or "\\" between them); one of only "." components names
    // no file at all.
    std::vector<std::string> parts = gdt::name_components(decoded->name);
    if (parts.empty()) return std::unexpected(corrupt);
    // The last component is the file and the rest are sub-folders. A name "A/B.GDT" gives the file
    // "B.GDT" and the folders {id, "A"}; a plain "B.GDT" leaves just the id folder.
    const std::string file_name = std::move(parts.back());
    parts.pop_back();
    std::vector<std::string> folders{id->to_string()};
    folders.insert(folders.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));

    const auto dir_failed = [](const proxy_core::fsutil::PrivateDirError& e) {
        return fmt::format("Das Verzeichnis konnte nicht angelegt werden: {}", e.display());
    };
    // Folder and file are each reached through the object opened before them, not by joining path
    // strings, so a failure at one step ends the call before the next begins.
    auto base = proxy_core::fsutil::PrivateDir::open(base_dir);
    if (!base) return std::unexpected(dir_failed(base.error()));
    auto folder = base->folder(folders);
    if (!folder) return std::unexpected(dir_failed(folder.error()));
    auto written = folder->replace_file(file_name, decoded->bytes);
    if (!written) {
        return std::unexpected(fmt::format("Die Datei konnte nicht geschrieben werden: {}", written.error().display()));
    }
    return *written;
}

// Creates the folder on demand, so it can be opened before the first file was archived. The system
// detail goes to the log and is not part of the text returned.
std::expected<fs::path, std::string> archive_folder(const state::AppCore& core) {
    std::error_code ec;
    fs::create_directories(core.archive_dir, ec);
    if (ec) {
        std::string text =
            fmt::format("Archiv-Verzeichnis konnte nicht angelegt werden: {}", proxy_core::util::system_text(ec));
        VELMOR_LOG_ERROR(kTarget, text, {"error", proxy_core::util::system_detail(ec)});
        return std::unexpected(std::move(text));
    }
    return core.archive_dir;
}

// Deletes finished jobs, for one tenant or, without an id, with no tenant given to the queue, and
// returns how many went. A missing database counts as zero deleted and is not created by the call.
std::expected<std::uint64_t, std::string> clear_finished_jobs(const state::AppCore& core,
                                                              const std::optional<std::string>& tenant_id) {
    // Only a database that is truly absent holds nothing to clear; one that cannot be looked at is
    // left to the open below, which reports why.
    if (auto type = proxy_core::fsutil::entry_type(core.queue_path);
        type && *type == proxy_core::fsutil::EntryType::Absent) {
        return 0;
    }
    auto queue = Queue::open(core.queue_path);
    if (!queue) return std::unexpected(logged("Leeren: Warteschlange konnte nicht geöffnet werden", queue.error()));
    // A view into the caller's string, which stays alive through the call below.
    std::optional<std::string_view> tenant;
    if (tenant_id) tenant = *tenant_id;
    auto report = queue->clear_finished_jobs(tenant, core.archive_dir, gdt::archive_request_file);
    if (!report) {
        return std::unexpected(logged("Abgeschlossene Aufträge konnten nicht gelöscht werden", report.error()));
    }
    // Recorded before the archive error is looked at, because the rows are gone by then. With 5
    // rows deleted and one archive failure the event says 5, while the caller receives the error
    // text instead of the count.
    core.event_log_handle->push(proxy_core::event_log::EventLevel::Info, "jobs_cleared",
                                fmt::format("Abgeschlossene Aufträge gelöscht: {}", report->deleted), tenant_id);
    if (report->first_archive_error) return std::unexpected(*report->first_archive_error);
    return report->deleted;
}

// Writes a log line as well as returning the text, so call it once per error.
std::string queue_error_text(const QueueError& error) { return logged("Verwerfen fehlgeschlagen", error); }

}  // namespace velmor_daveziz_lib::app_core
