// Request files: how a job reaches a GDT device, and how a cancelled job's request is withdrawn.
//
// A device has one request file name (dateiname, default "EXPORT.GDT") in its export directory; a
// file still lying there means the device software has not taken the previous request yet.
//
// Where a request goes. The name (dateiname, or the name a ready-made file brings) is read with "/"
// and "\\" both as separators, since the cloud and Windows device software write either; a name
// with folders ("sub\\A.GDT") lands in that existing sub-folder. The export directory must be an
// absolute path ("export_dir: Pfad muss absolut sein: {}"), and the name must pass
// check_request_name. The folders beneath the export directory are opened without following any
// link (fsutil::Folder::open_beneath): a link on the way is an I/O error (ELOOP), so no name can
// reach outside the export directory.
//
// How a request appears. It is written whole under a hidden temporary name in the target folder,
// flushed, then moved onto its name without replacing anything (fsutil::Folder::create_whole), and
// the folder is flushed. A device polling the folder sees the complete request or none, also on a
// share or FAT medium that refuses hard links and no-replace renames: there the move is a check
// that the name is free and a plain rename, under a lock that every request write and put-back of
// this process into that folder takes, so no two jobs of ours ever both find the name free. The one
// thing it cannot exclude there: a request file that another program creates at the name in the
// instant between the check and the rename would be replaced.
//   * an entry of that name already there (file, link, anything but a folder): Busy, untouched;
//   * a folder of that name: Io (EISDIR), the file cannot be created there;
//   * a name that cannot name a file: Config, since retrying could never help;
//   * any other failure (missing directory, no permission, a NUL byte in the export directory's
//     path, a short write, a full disk, a failed flush): Io, and nothing is left behind.
//
// A job's request, exactly once. The engine stores an intent for a job before the job's request
// may appear at the device, and a restart must tell from it and from the folder what happened
// before a kill. So the request of a job (dispatch_request, under submit_exam_order and the
// job's write_gdt_file) is first written whole and flushed under the hidden name
// job_temp_name(job) in the target folder, and the folder is flushed; only then is the intent
// stored (DispatchSteps::store_intent), then the request is moved onto its name as above, then the
// engine books the delivery. What a restart finds for a job still `received`:
//   * intent and hidden request: not moved yet: it is moved into place now (never written anew);
//   * intent, no hidden request: moved into place before (and perhaps taken): nothing is written;
//   * hidden request, no intent: the step ended before the intent was stored and the device never
//     saw it: it is written anew from the job's payload;
//   * neither: written as usual.
// A taken name at the move gives Busy: the intent goes first (DispatchSteps::drop_intent), then
// the hidden request, so a kill between them leaves a hidden request without intent. The hidden
// requests of jobs outlast the start clean-ups (restore_hidden_requests leaves them alone) until
// the engine has decided on their jobs; then clear_request_temps removes those of jobs that are no
// longer waiting for their device. One step at a time handles a job's request in this process;
// a second one meanwhile gets Busy.
//
// Cancel never deletes another job's request. Whether the file at the name is this job's is
// decided by what is known about it:
//   * the process-wide RequestLedger remembers every exam order's request (path -> job id, file
//     identity, size, digest); when the file there is the one last recorded for the path, the
//     recorded job decides;
//   * otherwise (after a restart, or for a ready-made file) the file is this job's when it holds
//     exactly the bytes that this job's payload and the device's settings produce.
// The file is first renamed aside to a hidden name in the same folder (no replace) and compared
// there, where no one else puts a file in its place; then it is deleted, or renamed back when it is
// not this job's. Both are moves of the whole file, as above: the device never finds an empty or
// partial file at the request name, only the request that was there or none for that moment. A crash between those steps, or a way back that fails (another request took the
// name meanwhile), leaves it under the hidden name: restore_hidden_requests, called at every start
// of the connector's run for a device (so also at an engine restart inside the running program),
// puts such files back wherever their name is free, and removes temporary files that a crash left
// half-made. Names still in work in this process are claimed (hidden_work.hpp) and left alone.
// Two jobs whose payloads produce the same bytes cannot be told apart after a restart.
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

// Writes a prepared request as described above.
std::expected<RequestStamp, connectors::DavezizorError> create_request_file(const PreparedRequest& request,
                                                                            const FileOps& ops = system_file_ops());

using connectors::DispatchSteps;

// ".velmor-tmp-job-{job id}": where the job's request lies whole before it is moved onto its name.
std::string job_temp_name(const util::Uuid& job_id);

// Brings the job's request to its name as "A job's request, exactly once" above says. Busy for a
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
// otherwise). Config when the settings do not parse; Io when the folder cannot be read (other than
// missing: "could not look" is not "nothing there") or the rename aside, the delete or the way back
// fails; the file is then left where it was whenever the system allows.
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
