// The import of one GDT result file a device's run loop was offered: `process_result_file` reads it,
// sends its result to the receiver and, by the answer, disposes of its files. It returns what became
// of the file; the run loop ends at `ChannelClosed` and has the file offered again at `NotStored`,
// `Held` and `SetAsideFailed`.
//
// - Reading: the whole file (a regular file of at most `max_file_bytes`, 256 MiB), parsed as one GDT
//   record in the device's character set. A file that cannot be read or parsed, or that is torn (its
//   last line cut off while the device wrote it, gdt::parser::ends_torn: what is left of that line
//   would be taken for a value), goes into "fehlgeschlagen" (the warning carries no content) and
//   gives one activity `result_file_set_aside` (warn) on `ImportOptions::events`: the practice
//   learns of a result it would otherwise never see. A record type other than 6310 stays put.
// - The result: a fresh id, the device id, patient number (3000), insurance number (3105), the
//   patient match (3101, 3102, 3103; only all three), the measurements in file order, the digest of
//   the file's bytes (`source_digest`), and per file reference (6305), in order, its spool copy
//   (attachments.hpp) or one German note why not (invalid path or outside the import directory, not
//   found, too large, the spool failure), naming the reference as written. An attachment of 0 bytes
//   (a report the device had not flushed when the power went) is taken with the note "Anhang leer:
//   {}", so that staff fetch it from the device again. A full spool disk gives
//   no attachment up: `NotStored`, every file in place, the result's spool folder removed, and the
//   run loop offers the file again; the refusal is reported where it happens (util/write_refusal.hpp).
//   A result file
//   or an attachment that another program holds (fsutil::is_held: on Windows a sharing or lock
//   violation, which passes) is the same: `Held`, every file in place, the spool folder removed,
//   offered again; once `held_past_limit`, the result file goes into "fehlgeschlagen" with its
//   activity instead. A move into "fehlgeschlagen" that fails leaves the file where it is
//   (`SetAsideFailed`), and the run loop offers it again.
// - The result goes over `results` with a `ResultAck` (waiting while the channel is full).
// - The answer, awaited at most `answer_limit` on `ImportOptions::clock`:
//   * Stored, Discarded, AlreadyStored (the file outlived the storing of its result; an info line):
//     the attachments, then the result file, are archived or deleted (disposal.hpp), each only
//     while it is still the file read or copied.
//   * Unclaimed: the same files go into "fehlgeschlagen" (`Unclaimed`).
//   * none in time: every file stays, warning "Keine Antwort auf das Ergebnis innerhalb von {} s,
//     GDT-Datei bleibt im Import-Verzeichnis" (`NoAnswer`).
//   * NotStored, dropped, or the channel closed: every file stays, spool copies wait for the orphan
//     sweep; a warning unless the receiver was gone (`ChannelClosed`).
//   The result file goes last, after the attachments' folders are flushed, so a kill during the
//   disposal leaves it (or its hidden disposal name) for the next run to recognise and finish.
// - Cancelled while waiting: as dropped, the files stay. File work runs on `ImportOptions::pool`
//   (run_blocking); a step already running completes, and an aborted disposal still disposes.
// - Log lines: target "proxy_core::connectors::gdt" (the spool's debug line "proxy_core::fsutil") in
//   the span kImportSpan ("connector.gdt.import"), entered afresh after each suspension; no patient
//   data or values, only an attachment reference (field `datei`, quoted) and the result's id
//   (`result_uuid`).
#pragma once

#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/connectors/device_result.hpp"
#include "proxy_core/connectors/gdt/attachments.hpp"
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/util/clock.hpp"

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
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
    Held,           // another program holds the result file or an attachment for now; files left in place
    SetAsideFailed,  // to be set aside, but the move into "fehlgeschlagen" failed; the file stays in place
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
    // Where the activities of files set aside go (none without), naming the device as staff know it.
    event_log::SharedEventLog events;
    std::string device_name;
    // The file, or an attachment, has been found held by another program for longer than the limit
    // already: set aside now instead of waiting (`Held`) once more.
    bool held_past_limit = false;
};

inline constexpr std::string_view kSetAsideCode = "result_file_set_aside";

// Records the activity of a result file of `device` that could not be used: "Ergebnisdatei von {}
// nicht lesbar, abgelegt in fehlgeschlagen: {}" when it was moved there, "..., bleibt im
// Import-Verzeichnis: {}" when even that failed. `reason` is German and carries no file content.
void report_set_aside(event_log::EventLog& events, std::string_view device, std::string_view reason, bool moved);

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
    bool held = false;  // another program holds it for now (fsutil::is_held)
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
