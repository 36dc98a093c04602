// The import of one GDT result file that a device's run loop was offered.
//
// Contract of `process_result_file(file, import_dir, spool_dir, device_id, charset, debug_archive,
// results)`:
// - Reads the file whole (refusing a file above `max_file_bytes`, 256 MiB, or one that is not a
//   regular file) and parses it as one GDT record in the device's character set. A file that cannot
//   be read or parsed is moved into "fehlgeschlagen" beside it, with a warning that carries no
//   content.
// - Only record type 6310 is taken; a file of any other type stays where it is (one debug line).
// - The result: a fresh result id, the device id, patient number (3000), insurance number (3105),
//   the patient match (3101, 3102, 3103; only when all three are there), the test results as
//   Measurements in file order, and for each file reference (6305), in order, either its copy in
//   spool_dir/result_id (see spool_reference in attachments.hpp) or one German note why it was not
//   taken: invalid path or outside the import directory, not found, too large, or the spool failure.
//   A spool that has no room (a full disk) is no reason to give an attachment up: the import then
//   ends before the hand-over with every source file in place and this result's spool folder
//   removed (outcome `NotStored`), and the run loop offers the file again after its back-off.
//   Notes name the reference as the device wrote it (they are stored and shown as they stand).
//   The result also carries the digest of the file's bytes (`source_digest`), by which the receiver
//   recognises a file whose result it stored already.
// - The result is sent over `results` (waiting while the channel is full) together with a
//   `ResultAck`; the import then waits for the receiver's answer, at most `answer_limit`. Only when
//   the receiver answers Unclaimed are each copied attachment file and then the result file moved
//   into "fehlgeschlagen" (identity-checked like the disposals; outcome `Unclaimed`). Only when
//   the receiver answers Stored, Discarded or AlreadyStored (the file outlived the storing of its
//   result: a crash before its delete, or an answer that came after the limit below; an info line
//   says so) are each copied attachment file and then the result file archived or deleted
//   (debug_archive). The result file goes last, after the attachments' folders are flushed: a kill
//   at any point of the disposal leaves the result file (or its hidden disposal name, which
//   clear_disposals puts back) as long as anything it names is still in the import directory, and
//   the next run reads it again, knows it by its stored result and finishes the disposal; no
//   patient file is left behind. Each file goes only while it is still the file that was read
//   or copied (same device, inode, size and last-write time, checked on the file itself, see
//   attachments.hpp): a device that reuses its file names may have put the next result there
//   meanwhile, and that stays for the next import. Without an answer within the limit every source
//   file stays, with the warning "Keine Antwort auf das Ergebnis innerhalb von {} s, GDT-Datei
//   bleibt im Import-Verzeichnis" (outcome `NoAnswer`), and the run loop goes on with the next file. When the channel is closed, the receiver answers NotStored, or it drops
//   the result without an answer, every source file stays in the import directory and the spool
//   copies stay for the orphan sweep; nothing of the result is lost. A receiver that answered
//   NotStored or dropped the result gives a warning; a receiver that went away before the send, or
//   with the result still unanswered (dropped with the channel's buffer), gives none and the
//   outcome is `ChannelClosed`.
// - Cancelling the task while the import waits drops the result in the same way: files stay.
// - The file work (reading, parsing and spooling; the disposal) runs on a blocking pool
//   (async::run_blocking on ImportOptions::pool, the process-wide one by default), never on the
//   event-loop threads. An abort ends the import at once; a step already running completes on the
//   pool: an aborted read or spool leaves the source files in place (copies already made stay for
//   the orphan sweep), an aborted disposal still disposes.
// - Returns what became of the file; the run loop needs only `ChannelClosed` (it then ends).
// - Log lines (target "proxy_core::connectors::gdt", the spool's debug line "proxy_core::fsutil")
//   go to the process-wide logger in the span kImportSpan ("connector.gdt.import", level INFO),
//   also those of the disposal operations it calls. A span belongs to the thread that entered it,
//   so the import enters it afresh for each stretch of work between two suspensions. Lines carry no
//   patient data and no values; the only content they name is an attachment reference (field
//   `datei`, shown quoted), besides the result's own id (field `result_uuid`).
// - The answer limit is measured on `ImportOptions::clock`.
#pragma once

#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/connectors/device_result.hpp"
#include "proxy_core/connectors/gdt/attachments.hpp"
#include "proxy_core/util/clock.hpp"

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace proxy_core::connectors::gdt {

inline constexpr std::uint16_t kResultRecordType = 6310;

enum class ImportOutcome {
    Delivered,      // the receiver kept (or knowingly discarded) the result; source files disposed of
    NotStored,      // the receiver did not store it, or the spool had no room; source files left in place
    ChannelClosed,  // nobody receives results any more; source files left in place
    Ignored,        // another record type; the file stays
    Failed,         // unreadable or unparsable; moved into "fehlgeschlagen"
    Unclaimed,      // no account could take the result; source files moved into "fehlgeschlagen"
    Cancelled,      // the task was aborted on the way; source files left in place
    NoAnswer,       // the receiver took the result but did not answer in time; source files left in place
};

// How long an import waits for the receiver's answer. Storing a result is a few local writes; an
// engine that has not answered in two minutes is stuck, and the device's next files must not wait
// behind it for ever.
inline constexpr std::chrono::seconds kAnswerLimit{120};

struct ImportOptions {
    std::uint64_t max_file_bytes = kMaxFileBytes;
    SpoolOptions spool;  // limits and seams of the attachment copies
    fsutil::FreeNameOptions free_names;  // for "archiv" and "fehlgeschlagen"
    std::chrono::steady_clock::duration answer_limit = kAnswerLimit;
    const util::Clock* clock = &util::system_clock();  // must outlive the import
    // Where the file work runs; must outlive the import and any step an abort left running.
    async::BlockingPool* pool = &async::BlockingPool::shared();
    // Test seams of the disposal: called with the result file once the receiver's answer allows its
    // disposal, before anything is disposed of; and with each hidden path a deleted file is taken
    // to (see archive_or_delete).
    std::function<void(const std::filesystem::path& file)> before_dispose;
    std::function<void(const std::filesystem::path& claimed)> after_claim;
};

// The result record part of an import, without any file handling: the patient fields and values of
// a parsed 6310 record (result id, attachments and notes left empty).
DeviceResult result_from_record(const ::gdt::parser::GdtRecord& record, std::string device_id);

// A result file as read, with the identity it had when it was opened.
struct ResultFile {
    std::string bytes;
    FileIdentity identity;
};
// Why a result file could not be read: the German reason (the system's text, or why it was
// refused), and the file's identity when it could be opened.
struct ResultFileUnreadable {
    std::string reason;
    std::optional<FileIdentity> identity;
};

// Reads a result file whole, refusing one larger than `max_bytes` or one that is not a regular
// file.
std::expected<ResultFile, ResultFileUnreadable> read_result_file(const std::filesystem::path& file,
                                                                 std::uint64_t max_bytes);

// The German note of an attachment reference that was not taken.
std::string attachment_note(const AttachmentRefusal& refusal, std::string_view reference, std::uint64_t max_bytes);
std::string invalid_reference_note(std::string_view reference);

asio::awaitable<ImportOutcome> process_result_file(std::filesystem::path file, std::filesystem::path import_dir,
                                                   std::filesystem::path spool_dir, std::string device_id,
                                                   ::gdt::encoding::GdtCharset charset, bool debug_archive,
                                                   async::Sender<DeviceResult>& results, ImportOptions options = {});

}  // namespace proxy_core::connectors::gdt
