// Request files: how a job reaches a GDT device, and how a cancelled job's request is withdrawn.
//
// Contract:
// - A device has one request file name (dateiname, default "EXPORT.GDT", or the name a ready-made
//   file brings; "/" and "\\" both separate its folders) beneath its export directory, which must be
//   absolute ("export_dir: Pfad muss absolut sein: {}"); the name must pass check_request_name, and
//   no link on the way is followed, so no request lands outside the export directory. A file still
//   lying at the name means the device software has not taken the previous request yet.
// - A device finds a request whole or none, also on a share or FAT medium; a request never replaces
//   what is at its name. The one window there: a file another program creates at the name in the
//   instant between the check and the rename.
// - A job's request reaches its device exactly once, whatever moment a kill hits (dispatch_request
//   with the engine's DispatchSteps); one step at a time handles a job's request in this process.
// - Cancel never deletes another job's request, and what a crash leaves under hidden names goes back
//   at the connector's next start (restore_hidden_requests). Two jobs whose payloads produce the
//   same bytes cannot be told apart after a restart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_core/connectors/davezizor.hpp"
#include "proxy_core/connectors/gdt/settings.hpp"
#include "proxy_core/fsutil/beneath.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/connectors/error.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::connectors::gdt {

// The calls that fill a new request file: the seam through which tests make a write fall short or
// a flush fail, or look at the folder while the request is being written.
using FileOps = fsutil::WriteOps;
FileOps system_file_ops();

// What identifies a written request file later.
struct RequestStamp {
    fsutil::FileId id;
    std::uint64_t size = 0;
    std::array<unsigned char, 32> digest{};  // BLAKE2b-256 of the content
    friend bool operator==(const RequestStamp&, const RequestStamp&) = default;
};

// A request ready to be written: the folder, the name beneath it, the bytes.
struct PreparedRequest {
    std::filesystem::path export_dir;
    std::string name;
    std::string bytes;
    // export_dir joined with the name's components: the path the request has on disk.
    std::filesystem::path path() const;
};

// The bytes of the request record 6302 for an order: patient from the order, exam code
// untersuchungsart, receiver gdt_id_geraet, sender gdt_id_edv, version "02.10", the configured set.
// Config "6302 konnte nicht erzeugt werden: {}" when a content does not fit a GDT line.
std::expected<std::string, connectors::DavezizorError> build_exam_request(const records::ExamOrder& order,
                                                                          const GdtSettings& settings);

// parse_settings and build_exam_request, at export_dir/dateiname.
std::expected<PreparedRequest, connectors::DavezizorError> prepare_exam_request(const records::ExamOrder& order,
                                                                                const records::DeviceConfig& device);
// export_dir must be a string ("export_dir fehlt"); the name is the file's own (decode_gdt_file's
// checks) or else dateiname or "EXPORT.GDT"; no other setting is needed.
std::expected<PreparedRequest, connectors::DavezizorError> prepare_gdt_file(const records::DeviceConfig& device,
                                                                            const records::GdtFile& file);

// Writes a prepared request whole at its name. Busy when an entry of that name is there already
// (file, link, anything but a folder; it stays untouched); Io (EISDIR) for a folder of that name;
// Config for a name that cannot name a file, since retrying could never help; Io for any other
// failure (missing directory, no permission, a NUL byte in the export directory's path, a short
// write, a full disk, a failed flush), and nothing is left behind.
std::expected<RequestStamp, connectors::DavezizorError> create_request_file(const PreparedRequest& request,
                                                                            const FileOps& ops = system_file_ops());

using connectors::DispatchSteps;

// ".velmor-tmp-job-{job id}": where the job's request lies whole before it is moved onto its name.
std::string job_temp_name(const util::Uuid& job_id);

// Brings the job's request to its name exactly once (the source says how). Busy for a
// taken name (before anything is written, or at the move), for an intent that could not be
// stored or for a job another step of this process is handling; errors as create_request_file.
// The stamp of the request moved into place, or none when the intent says it was moved before.
std::expected<std::optional<RequestStamp>, connectors::DavezizorError> dispatch_request(
    const util::Uuid& job_id, const PreparedRequest& request, const DispatchSteps& steps,
    const FileOps& ops = system_file_ops());

// Removes from the export directory and from dateiname's folder the hidden requests of jobs that
// `decided` names (their jobs are no longer waiting for the device, or unknown), leaving those of
// jobs a step of this process is handling. Gives the number removed; Io for the first folder that
// could not be read or the first entry that could not be removed, after trying the rest.
std::expected<std::size_t, connectors::DavezizorError> clear_request_temps(
    const GdtSettings& settings, const std::function<bool(const util::Uuid&)>& decided);

class RequestLedger {
public:
    struct Entry {
        util::Uuid job_id;
        RequestStamp stamp;
    };
    void record(const std::filesystem::path& target, const util::Uuid& job_id, const RequestStamp& stamp);
    // The request last recorded at `target`, whichever job wrote it.
    std::optional<Entry> last_at(const std::filesystem::path& target) const;
    // The stamp of the request the job wrote at `target`, when it is the last one written there.
    std::optional<RequestStamp> written_by(const std::filesystem::path& target, const util::Uuid& job_id) const;
    // Drops the entry of `target` if it belongs to the job.
    void forget(const std::filesystem::path& target, const util::Uuid& job_id);

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, Entry> entries_;
};

// The ledger shared by every GDT connector object of the process.
RequestLedger& process_request_ledger();

// prepare_exam_request, dispatch_request and the entry in the ledger (for a request moved into
// place by this call). Gives the request's path.
std::expected<std::filesystem::path, connectors::DavezizorError> submit_exam_order(
    const util::Uuid& job_id, const records::ExamOrder& order, const records::DeviceConfig& device,
    RequestLedger& ledger, const FileOps& ops = system_file_ops());
std::expected<std::filesystem::path, connectors::DavezizorError> submit_exam_order(
    const util::Uuid& job_id, const records::ExamOrder& order, const records::DeviceConfig& device,
    RequestLedger& ledger, const DispatchSteps& steps, const FileOps& ops = system_file_ops());

// prepare_gdt_file and create_request_file: a ready-made file that belongs to no job.
std::expected<void, connectors::DavezizorError> write_gdt_file(const records::DeviceConfig& device,
                                                               const records::GdtFile& file);
std::expected<void, connectors::DavezizorError> write_gdt_file(const records::DeviceConfig& device,
                                                               const records::GdtFile& file, const FileOps& ops);
// prepare_gdt_file and dispatch_request: a job's ready-made file.
std::expected<void, connectors::DavezizorError> write_gdt_file(const util::Uuid& job_id,
                                                               const records::DeviceConfig& device,
                                                               const records::GdtFile& file, const DispatchSteps& steps,
                                                               const FileOps& ops = system_file_ops());

enum class CancelOutcome {
    Deleted,  // the job's own request was still there and is gone now
    Absent,  // nothing at the name (the device took it)
    NotOurs,  // an entry is there, but not the one this job wrote; it stays
};

// Withdraws the request of job `job_id` from the device: the target is where the job's payload
// would be written (dateiname for an exam order or without a payload, a ready-made file's own name
// otherwise). Config when the settings do not parse; Busy when the export folder is away (missing,
// its share gone or timed out: what it holds is not known, and the cancel is asked again as a write
// is); Io when the folder cannot be read otherwise ("could not look" is not "nothing there") or the
// rename aside, the delete or the way back fails; the file is then left where it was whenever the
// system allows. A sub-folder of the name missing below an export folder that is there is Absent.
// Test seam: called with the hidden path once the request is set aside, before it is compared.
struct CancelSeams {
    std::function<void(const std::filesystem::path& aside)> after_set_aside;
};

std::expected<CancelOutcome, connectors::DavezizorError> cancel_request(
    const util::Uuid& job_id, const std::optional<records::JobPayload>& payload, const records::DeviceConfig& device,
    RequestLedger& ledger, const CancelSeams& seams = {});

// Puts requests that a crash left hidden aside back under their names in the export directory and
// in dateiname's folder (where the name is taken, the hidden file stays for the next start), and
// removes temporary files a crash left there (not the hidden requests of jobs: see
// clear_request_temps). Names that a step of this process still claims are not touched; any other
// hidden name is, whichever process made it. Gives the number of requests put back; Io for the first folder that could not be read
// or the first entry that could not be handled, after trying the rest.
std::expected<std::size_t, connectors::DavezizorError> restore_hidden_requests(const GdtSettings& settings);

// The hidden names: ".velmor-cancel-{process}-{n}-{name}" for a request set aside,
// ".velmor-tmp-{process}-{n}" for a request of no job being written, and job_temp_name for a job's;
// {process} is this_process_tag() of the process that made it (a fresh UUID per process), {n} a
// counter.
const std::string& this_process_tag();

// Removes the job's hidden request (job_temp_name) from the folder of `request`, once the engine has
// booked the job's end (its intent went with it), so that a request whose move failed does not lie
// there until the next start. Leaves it while a step of this process handles the job. Whether one
// was removed; Io when the folder cannot be opened or the entry not removed.
std::expected<bool, connectors::DavezizorError> remove_job_temp(const util::Uuid& job_id,
                                                                const PreparedRequest& request);

}  // namespace proxy_core::connectors::gdt
