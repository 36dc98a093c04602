// Request files: how a job reaches a GDT device, and how a cancelled job's request is withdrawn.
//
// A device has one request file name (dateiname, default "EXPORT.GDT") in its export directory; a
// file still lying there means the device software has not taken the previous request yet. So a
// request file is always created exclusively (O_CREAT | O_EXCL) and written in place:
//   * a file of that name already there: DavezizorError::Busy, and that file is left untouched;
//   * a directory of that name, or a name that cannot name a file ("", ".", a trailing separator):
//     DavezizorError::Config, since retrying could never help;
//   * any other failure to create it (missing directory, no permission, a NUL byte in the export
//     directory's path): DavezizorError::Io;
//   * a failure while writing, flushing (fsync) or closing it (short write, full disk): Io, and the
//     half-written file is removed again, so the device never reads a cut-off request and later
//     submissions are not refused as busy.
//
// write_gdt_file writes a job's ready-made GDT file: export_dir must be a string ("export_dir
// fehlt"), the name is the file's own (decode_gdt_file's checks) or else dateiname or "EXPORT.GDT";
// no other setting is needed. submit_exam_order writes the request record 6302 for an exam order
// after the full parse_settings.
//
// Cancel never deletes another job's request. Every request an exam order writes is entered in a
// RequestLedger (target path -> job id, device and inode number, content digest); a later request
// at the same path replaces the entry. cancel_request_file deletes the file only when the ledger
// names this job for the path and the file is still the one written: it first renames the file
// aside to a hidden name in the same folder (no replace), compares it there, where no one else
// can put a file in its place, then deletes it, or renames it back (again without replacing) when
// it is not ours. Without a matching entry (the request was written by an earlier run of the
// program, or a later job wrote the path since) the file stays: leaving a withdrawn request is the
// lesser harm than deleting a live one. The ledger lives in memory for the whole process, so it
// outlasts engine restarts.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "proxy_core/connectors/gdt/settings.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/records/errors.hpp"
#include "proxy_core/records/job.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::connectors::gdt {

// The system calls used to fill a new request file: the seam through which tests make a write fall
// short or a flush fail. Both answer like the system calls (-1 and errno on failure).
struct FileOps {
    std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
    std::function<int(int fd)> fsync;
};
FileOps system_file_ops();

// What identifies a written request file later.
struct RequestStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::array<unsigned char, 32> digest{};  // BLAKE2b-256 of the content
    friend bool operator==(const RequestStamp&, const RequestStamp&) = default;
};

// Creates `target` exclusively, writes all bytes, flushes and closes it.
std::expected<RequestStamp, records::DavezizorError> create_request_file(const std::filesystem::path& target,
                                                                         std::string_view bytes,
                                                                         const FileOps& ops = system_file_ops());

// The bytes of the request record 6302 for an order: patient from the order, exam code
// untersuchungsart, receiver gdt_id_geraet, sender gdt_id_edv, version "02.10", the configured set.
// Config "6302 konnte nicht erzeugt werden: {}" when a content does not fit a GDT line.
std::expected<std::string, records::DavezizorError> build_exam_request(const records::ExamOrder& order,
                                                                       const GdtSettings& settings);

class RequestLedger {
public:
    void record(const std::filesystem::path& target, const util::Uuid& job_id, const RequestStamp& stamp);
    // The stamp of the request the job wrote at `target`, when it is the last one written there.
    std::optional<RequestStamp> written_by(const std::filesystem::path& target, const util::Uuid& job_id) const;
    // Drops the entry of `target` if it belongs to the job.
    void forget(const std::filesystem::path& target, const util::Uuid& job_id);

private:
    struct Entry {
        util::Uuid job_id;
        RequestStamp stamp;
    };
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, Entry> entries_;
};

// The ledger shared by every GDT connector object of the process.
RequestLedger& process_request_ledger();

// parse_settings, build_exam_request, create_request_file at export_dir/dateiname, and the entry in
// the ledger. Gives the path written.
std::expected<std::filesystem::path, records::DavezizorError> submit_exam_order(
    const util::Uuid& job_id, const records::ExamOrder& order, const records::DeviceConfig& device,
    RequestLedger& ledger, const FileOps& ops = system_file_ops());

std::expected<void, records::DavezizorError> write_gdt_file(const records::DeviceConfig& device,
                                                            const records::GdtFile& file);
std::expected<void, records::DavezizorError> write_gdt_file(const records::DeviceConfig& device,
                                                            const records::GdtFile& file, const FileOps& ops);

enum class CancelOutcome {
    Deleted,  // the job's own request was still there and is gone now
    Absent,   // no file at the path (the device took it)
    NotOurs,  // a file is there, but not the one this job wrote; it stays
};

// Io when the rename aside, the delete or the way back fails; the file is then left where it was
// whenever the system allows.
std::expected<CancelOutcome, records::DavezizorError> cancel_request_file(const std::filesystem::path& target,
                                                                          const util::Uuid& job_id,
                                                                          RequestLedger& ledger);

}  // namespace proxy_core::connectors::gdt
