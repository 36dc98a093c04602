#include "proxy_core/connectors/gdt/import.hpp"
#include "proxy_core/util/system_error.hpp"

#include "gdt/fields.hpp"
#include "gdt/test_results.hpp"
#include "proxy_core/connectors/gdt/disposal.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/opened.hpp"
#include "proxy_core/fsutil/remove_beneath.hpp"
#include "proxy_core/fsutil/sync.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/util/write_refusal.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

namespace proxy_core::connectors::gdt {

namespace fs = std::filesystem;
namespace field = ::gdt::parser::field;

namespace {

std::string system_text(int err) { return util::system_text(util::errno_code(err)); }

// What tells this file apart from any other across restarts: BLAKE2b-256 over its name, its
// last-write time and its bytes, in lower-case hex. The bytes alone would not do: a device may well
// write the same bytes twice (a measurement repeated, a record without a time), and each file is a
// result of its own. A file left in place keeps all three.
std::string source_digest_of(const fs::path& file, const FileIdentity& identity, std::string_view bytes) {
    crypto_generichash_state state;
    std::array<unsigned char, 32> digest{};
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    const std::string name = util::path_to_utf8(file.filename());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(name.data()), name.size() + 1);
    std::array<unsigned char, 8> time{};
    auto modified = static_cast<std::uint64_t>(identity.modified_ns);
    for (auto& b : time) {
        b = static_cast<unsigned char>(modified & 0xff);
        modified >>= 8;
    }
    crypto_generichash_update(&state, time.data(), time.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    crypto_generichash_final(&state, digest.data(), digest.size());
    std::string out;
    out.reserve(digest.size() * 2);
    for (const unsigned char b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

std::string too_large_text(std::uint64_t size, std::uint64_t max_bytes) {
    return fmt::format("Datei zu groß: {} Bytes (erlaubt sind höchstens {})", size, describe_size_limit(max_bytes));
}

// The import's span, entered on the thread that works; never held across a co_await, since the
// coroutine may resume on another thread.
log::Span import_span() { return log::Span(log::Level::Info, kLogTarget, kImportSpan); }

// Flushes the folders the attachments were disposed of in, before the result file goes: after a
// power loss the result file must not be gone while an attachment is back. Best effort, as every
// directory flush on a share.
void settle_folders_of(const std::vector<SpooledAttachment>& sources) {
    std::vector<fs::path> folders;
    for (const auto& source : sources) {
        const fs::path folder = source.source_path.parent_path();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    for (const auto& folder : folders) (void)fsutil::sync_directory(folder);
}

// A file set aside: the warning already written, the move, and the activity. One that could not be
// moved stays in place and is offered again (SetAsideFailed), not left until a restart.
ImportOutcome set_aside(const fs::path& file, const ImportOptions& options, std::string_view reason,
                        const std::optional<FileIdentity>& identity) {
    const Disposal moved = move_to_failed(file, options.free_names, identity);
    // A file gone meanwhile (the device took it back) is nobody's loss.
    std::error_code ec;
    const bool still_there = fs::exists(fs::symlink_status(file, ec));
    if (options.events && (moved == Disposal::Done || still_there)) {
        report_set_aside(*options.events, options.device_name, reason, moved == Disposal::Done);
    }
    return moved == Disposal::Failed && still_there ? ImportOutcome::SetAsideFailed : ImportOutcome::Failed;
}

// Another program holds the result file or an attachment: waited for (the run loop offers the file
// again), until it has been held past the limit; then the result file is set aside.
ImportOutcome held_back(const fs::path& file, const ImportOptions& options, std::string_view reason,
                        const std::optional<FileIdentity>& identity) {
    if (!options.held_past_limit) {
        VELMOR_LOG_DEBUG(kLogTarget,
                         fmt::format("Datei wird von einem anderen Programm gehalten, später erneut: {}", reason));
        return ImportOutcome::Held;
    }
    VELMOR_LOG_WARN(kLogTarget, fmt::format("GDT-Datei nicht verwendet, zu lange gehalten: {}", reason));
    return set_aside(file, options, reason, identity);
}

}  // namespace

void report_set_aside(event_log::EventLog& events, std::string_view device, std::string_view reason, bool moved) {
    events.push(
        event_log::EventLevel::Warn, kSetAsideCode,
        moved ? fmt::format("Ergebnisdatei von {} nicht lesbar, abgelegt in fehlgeschlagen: {}", device, reason)
              : fmt::format("Ergebnisdatei von {} nicht lesbar, bleibt im Import-Verzeichnis: {}", device, reason));
}

std::expected<ResultFile, ResultFileUnreadable> read_result_file(const fs::path& file, std::uint64_t max_bytes) {
    auto refused = [](std::string reason, std::optional<FileIdentity> identity = std::nullopt) {
        return std::unexpected(ResultFileUnreadable{std::move(reason), identity});
    };
    auto opened = fsutil::Opened::file(file);
    if (!opened) {
        return std::unexpected(
            ResultFileUnreadable{util::system_text(opened.error()), std::nullopt, fsutil::is_held(opened.error())});
    }
    if (opened->type() == fsutil::EntryType::Directory) return refused(system_text(EISDIR));
    if (opened->type() != fsutil::EntryType::Regular) return refused("keine reguläre Datei");
    // Taken before reading: a file that changes while it is read no longer matches at disposal.
    const std::optional<FileIdentity> identity = opened->identity();
    const std::uint64_t size = identity->size;
    if (size > max_bytes) return refused(too_large_text(size, max_bytes), identity);

    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // The file may still grow after the size was read; read on, but never past the limit.
            if (bytes.size() > max_bytes) return refused(too_large_text(bytes.size(), max_bytes), identity);
            bytes.resize(bytes.size() + std::min<std::uint64_t>(64 * 1024, max_bytes + 1 - bytes.size()));
        }
        const auto n = opened->read(bytes.data() + filled, bytes.size() - filled);
        // A lock on a range of the file (Windows) refuses the read, not the open.
        if (!n)
            return std::unexpected(
                ResultFileUnreadable{util::system_text(n.error()), identity, fsutil::is_held(n.error())});
        if (*n == 0) break;
        filled += *n;
    }
    bytes.resize(filled);
    return ResultFile{std::move(bytes), *identity};
}

DeviceResult result_from_record(const ::gdt::parser::GdtRecord& record, std::string device_id) {
    using ::gdt::parser::GdtField;
    using ::gdt::parser::TestResult;
    DeviceResult result;
    result.device_id = std::move(device_id);
    result.values.reserve(::gdt::parser::test_result_count(record.fields()));

    // The members of a measurement are initialised from these, so each text is built once, in its
    // place in the list, and a measurement is never first made empty and then filled.
    struct Text {
        const ::gdt::parser::GdtRecord& record;
        const std::optional<GdtField>& field;
        operator std::string() const { return field ? std::string(record.value(*field)) : std::string(); }
    };
    struct OptionalText {
        const ::gdt::parser::GdtRecord& record;
        const std::optional<GdtField>& field;
        operator std::optional<std::string>() const {
            return field ? std::optional<std::string>(std::in_place, record.value(*field)) : std::nullopt;
        }
    };
    // The patient's fields, the first of each, are picked up in the pass that groups the tests.
    std::optional<GdtField> patient_number, insurance_number, surname, first_name, birth_date;
    const auto first = [](std::optional<GdtField>& slot, const GdtField& f) {
        if (!slot) slot = f;
    };
    ::gdt::parser::group_test_results(
        record.fields(),
        [&](const TestResult& test) {
            const std::optional<GdtField> name = test.name ? test.name : test.test_ident;
            result.values.emplace_back(Text{record, name}, Text{record, test.value}, OptionalText{record, test.unit},
                                       OptionalText{record, test.normal_range});
        },
        [&](const GdtField& f) {
            switch (f.id) {
                case field::kPatientNumber: first(patient_number, f); break;
                case field::kInsuranceNumber: first(insurance_number, f); break;
                case field::kSurname: first(surname, f); break;
                case field::kFirstName: first(first_name, f); break;
                case field::kBirthDate: first(birth_date, f); break;
                default: break;
            }
        });
    const auto text = [&record](const std::optional<GdtField>& f) -> std::optional<std::string> {
        if (!f) return std::nullopt;
        return std::string(record.value(*f));
    };
    result.patient_ref = text(patient_number);
    result.patient_svnr = text(insurance_number);
    if (surname && first_name && birth_date) {
        result.patient_match = records::PatientMatch{*text(surname), *text(first_name), *text(birth_date)};
    }
    return result;
}

std::string invalid_reference_note(std::string_view reference) {
    return fmt::format("Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): {}", reference);
}

std::string attachment_note(const AttachmentRefusal& refusal, std::string_view reference, std::uint64_t max_bytes) {
    switch (refusal.kind) {
        case AttachmentRefusal::Kind::OutsideImportDir: return invalid_reference_note(reference);
        case AttachmentRefusal::Kind::NotFound: return fmt::format("Anhang nicht gefunden: {}", reference);
        case AttachmentRefusal::Kind::TooLarge:
            return fmt::format("Anhang zu groß (mehr als {}), nicht übernommen: {}", describe_size_limit(max_bytes),
                               reference);
        case AttachmentRefusal::Kind::SpoolFailed:
            return fmt::format("Spool-Fehler für Anhang {}: {}", reference, refusal.spool_error);
    }
    return fmt::format("Anhang nicht übernommen: {}", reference);
}

namespace {

// What the file work before the hand-over came to: a result with its attachments' sources, or the
// end of the import (Failed, Ignored).
struct PreparedResult {
    std::optional<ImportOutcome> ended;
    DeviceResult result;
    std::vector<SpooledAttachment> sources;
    FileIdentity identity;
};

// Why an attachment the result names was not taken, in the log; the note says it to staff.
void warn_refused(const AttachmentRefusal& refusal, const log::Field& id_field, const log::Field& reference_field) {
    switch (refusal.kind) {
        case AttachmentRefusal::Kind::OutsideImportDir:
            VELMOR_LOG_WARN(kLogTarget, "Dateiverweis mit ungültigem Pfad abgelehnt (Traversal-Schutz)", id_field,
                            reference_field);
            break;
        case AttachmentRefusal::Kind::NotFound:
            VELMOR_LOG_WARN(kLogTarget, "Anhang-Datei nicht gefunden, wird übersprungen", id_field);
            break;
        case AttachmentRefusal::Kind::TooLarge:
            VELMOR_LOG_WARN(kLogTarget, "Anhang-Datei zu groß, wird übersprungen", id_field, reference_field);
            break;
        case AttachmentRefusal::Kind::SpoolFailed:
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Spool-Fehler für Anhang: {}", refusal.spool_error), id_field,
                            reference_field);
            break;
    }
}

// Spools every attachment the record names into the result's spool folder; one that cannot be
// taken becomes a note of the result. A full disk ends the import instead (NotStored), with what
// this result spooled removed again.
std::optional<ImportOutcome> spool_attachments(const ::gdt::parser::GdtRecord& record, const fs::path& file,
                                               const fs::path& import_dir, const fs::path& spool_dir,
                                               const ImportOptions& options, PreparedResult& prepared) {
    DeviceResult& result = prepared.result;
    const std::string result_uuid = result.result_id.to_string();
    // This result's folder in the spool: what it spooled goes again when the result must wait.
    const fs::path result_folder = spool_dir / util::path_from_utf8(result_uuid);
    for (const std::string_view value : record.all_values(field::kFileReference)) {
        const std::string reference(value);
        const log::Field id_field{"result_uuid", log::plain(result_uuid)};
        const log::Field reference_field{"datei", reference};
        if (!check_reference(reference)) {
            VELMOR_LOG_WARN(kLogTarget, "Dateiverweis mit ungültigem Pfad abgelehnt (Traversal-Schutz)", id_field,
                            reference_field);
            result.notes.push_back(invalid_reference_note(reference));
            continue;
        }
        auto spooled = spool_reference(import_dir, reference, spool_dir, result_uuid, options.spool);
        if (spooled) {
            if (spooled->source_identity.size == 0) {
                // Taken all the same (the cloud keeps what there is), but staff must know to
                // fetch the report from the device again.
                VELMOR_LOG_WARN(kLogTarget, "Anhang-Datei ist leer", id_field, reference_field);
                result.notes.push_back(fmt::format("Anhang leer: {}", reference));
            }
            result.attachments.push_back(spooled->spool_path);
            prepared.sources.push_back(std::move(*spooled));
            continue;
        }
        const AttachmentRefusal& refusal = spooled.error();
        if (refusal.no_room) {
            util::report_refused_write(result_folder);
            // A full disk passes: a note would upload the result without this attachment for
            // good. What this result spooled goes again, so that no copy waits there as if whole.
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Spool-Fehler für Anhang: {}", refusal.spool_error), id_field,
                            reference_field);
            VELMOR_LOG_WARN(kLogTarget, "Ergebnis wurde nicht gespeichert, GDT-Datei bleibt im Import-Verzeichnis",
                            id_field);
            std::error_code ec;
            fs::remove_all(result_folder, ec);
            return ImportOutcome::NotStored;
        }
        if (refusal.held) {
            // Held by another program (a viewer, a PDF printer, the device still at it): the result
            // waits for it instead of going without it. What this result spooled goes again.
            std::error_code ec;
            fs::remove_all(result_folder, ec);
            return held_back(file, options, fmt::format("Anhang {}: {}", reference, refusal.spool_error),
                             prepared.identity);
        }
        warn_refused(refusal, id_field, reference_field);
        result.notes.push_back(attachment_note(refusal, reference, options.spool.max_bytes));
    }
    return std::nullopt;
}

// Reads, parses and spools one result file: blocking, so it runs on the blocking pool, and in the
// import's span, which it enters itself on the pool thread. A file that cannot be read, was torn
// off or does not parse is set aside; a record that is no result is ignored.
PreparedResult prepare_result(const fs::path& file, const fs::path& import_dir, const fs::path& spool_dir,
                              std::string device_id, ::gdt::encoding::GdtCharset charset,
                              const ImportOptions& options) {
    PreparedResult prepared;
    auto read = read_result_file(file, options.max_file_bytes);
    if (!read) {
        const log::Span span = import_span();
        if (read.error().held) {
            prepared.ended = held_back(file, options, read.error().reason, read.error().identity);
            return prepared;
        }
        VELMOR_LOG_WARN(kLogTarget, fmt::format("GDT-Datei konnte nicht gelesen werden: {}", read.error().reason));
        prepared.ended = set_aside(file, options, read.error().reason, read.error().identity);
        return prepared;
    }
    const FileIdentity identity = read->identity;
    prepared.identity = identity;
    const log::Span span = import_span();
    // The device stopped in the middle of the file: the record reading would take what is left of
    // its last line for a value, and upload a result the device never finished.
    if (::gdt::parser::ends_torn(read->bytes)) {
        constexpr std::string_view kTorn = "Datei unvollständig (letzte Zeile abgebrochen)";
        VELMOR_LOG_WARN(kLogTarget, fmt::format("GDT-Datei nicht verwendet: {}", kTorn));
        prepared.ended = set_aside(file, options, kTorn, identity);
        return prepared;
    }
    auto record = ::gdt::parser::parse_record(read->bytes, charset);
    if (!record) {
        VELMOR_LOG_WARN(kLogTarget,
                        fmt::format("GDT-Parse-Fehler (kein Inhalt geloggt): {}", record.error().display()));
        prepared.ended = set_aside(file, options, record.error().display(), identity);
        return prepared;
    }
    const std::string source_digest = source_digest_of(file, identity, read->bytes);
    read->bytes.clear();
    read->bytes.shrink_to_fit();
    if (record->record_type != kResultRecordType) {
        VELMOR_LOG_DEBUG(kLogTarget, fmt::format("GDT-Datei hat Satzart {}, wird ignoriert", record->record_type));
        prepared.ended = ImportOutcome::Ignored;
        return prepared;
    }
    prepared.result = result_from_record(*record, std::move(device_id));
    prepared.result.result_id = util::Uuid::new_v4();
    prepared.result.source_digest = source_digest;
    prepared.ended = spool_attachments(*record, file, import_dir, spool_dir, options, prepared);
    return prepared;
}

// What the receiver's answer to a handed-over result leaves the import to do, each with its log
// line: end here (no answer in time, not stored, the receiver gone with it) or dispose of the files,
// set aside when no account claimed the result.
struct AnswerVerdict {
    std::optional<ImportOutcome> ended;
    bool unclaimed = false;
};
AnswerVerdict judge_answer(const std::optional<StoreOutcome>& answered, bool dropped_on_close,
                           const std::string& result_uuid, std::chrono::steady_clock::duration answer_limit) {
    const log::Span span = import_span();
    if (!answered) {
        VELMOR_LOG_WARN(
            kLogTarget,
            fmt::format("Keine Antwort auf das Ergebnis innerhalb von {} s, GDT-Datei bleibt im Import-Verzeichnis",
                        std::chrono::ceil<std::chrono::seconds>(answer_limit).count()),
            {"result_uuid", log::plain(result_uuid)});
        return {ImportOutcome::NoAnswer};
    }
    // Dropped unanswered because the receiver went away with it still in the channel: the same as
    // a send that found the channel closed, and as silent.
    if (dropped_on_close) return {ImportOutcome::ChannelClosed};
    const bool unclaimed = *answered == StoreOutcome::Unclaimed;
    if (*answered == StoreOutcome::AlreadyStored) {
        VELMOR_LOG_INFO(kLogTarget, "Ergebnis dieser GDT-Datei ist bereits gespeichert, Datei wird entsorgt",
                        {"result_uuid", log::plain(result_uuid)});
    }
    if (unclaimed) {
        VELMOR_LOG_WARN(kLogTarget, "Ergebnis keinem Account zuordenbar, GDT-Datei nach fehlgeschlagen/ verschoben",
                        {"result_uuid", log::plain(result_uuid)});
    } else if (!may_dispose(*answered)) {
        VELMOR_LOG_WARN(kLogTarget, "Ergebnis wurde nicht gespeichert, GDT-Datei bleibt im Import-Verzeichnis",
                        {"result_uuid", log::plain(result_uuid)});
        return {ImportOutcome::NotStored};
    }
    return {std::nullopt, unclaimed};
}

// Nobody received this patient's result: it is set aside where the practice looks, with what it
// refers to, instead of deleted. The result file goes last, as in the disposal: until it has gone,
// a restart reads it again and sets aside what it still names.
// Whether the result file is out of the way: moved, or gone (false: the move failed, it stays).
bool set_aside_unclaimed(const fs::path& file, const FileIdentity& identity,
                         const std::vector<SpooledAttachment>& sources, const fsutil::FreeNameOptions& free_names) {
    const log::Span span = import_span();
    for (const auto& source : sources) move_to_failed(source.source_path, free_names, source.source_identity);
    settle_folders_of(sources);
    if (move_to_failed(file, free_names, identity) != Disposal::Failed) return true;
    std::error_code ec;
    return !fs::exists(fs::symlink_status(file, ec));
}

// The attachments first, the result file last: the result file is what names them. Should the
// program end on the way, the result file is still there at the next start (or its hidden name,
// which the start's clean-up puts back); it is read again, known by its stored result, and disposed
// of with the attachments it still names. The other way round, an attachment would be left with
// nothing that leads to it.
void dispose_delivered(const fs::path& file, const FileIdentity& identity,
                       const std::vector<SpooledAttachment>& sources, const fs::path& import_dir, bool debug_archive,
                       const fsutil::FreeNameOptions& free_names,
                       const std::function<void(const fs::path& claimed)>& after_claim) {
    for (const auto& source : sources) {
        archive_or_delete(source.source_path, import_dir, debug_archive, free_names, source.source_identity,
                          after_claim);
    }
    settle_folders_of(sources);
    archive_or_delete(file, import_dir, debug_archive, free_names, identity, after_claim);
}

}  // namespace

asio::awaitable<ImportOutcome> process_result_file(fs::path file, fs::path import_dir, fs::path spool_dir,
                                                   std::string device_id, ::gdt::encoding::GdtCharset charset,
                                                   bool debug_archive, async::Sender<DeviceResult>& results,
                                                   ImportOptions options) {
    // Everything by value: after an abort the step runs on without this coroutine.
    auto prepare = [file, import_dir, spool_dir, device_id = std::move(device_id), charset, options]() mutable {
        return prepare_result(file, import_dir, spool_dir, std::move(device_id), charset, options);
    };
    auto prepared = co_await async::run_blocking(*options.pool, std::move(prepare));
    if (!prepared) co_return ImportOutcome::Cancelled;  // what the step spooled is left for the orphan sweep
    if (prepared->ended) co_return *prepared->ended;
    DeviceResult result = std::move(prepared->result);
    std::vector<SpooledAttachment> sources = std::move(prepared->sources);
    const FileIdentity identity = prepared->identity;
    const std::string result_uuid = result.result_id.to_string();

    auto [ack, answer] = make_result_ack();
    result.ack = std::move(ack);
    {
        // The path ties the result to its file for whoever follows one file through the log.
        const log::Span span = import_span();
        VELMOR_LOG_DEBUG(kLogTarget, "Ergebnis an die Engine übergeben", {"result_uuid", log::plain(result_uuid)},
                         {"path", util::to_valid_utf8(util::path_to_utf8(file))});
    }
    auto sent = co_await results.send(std::move(result));
    if (!sent)
        co_return sent.error() == async::AsyncError::Cancelled ? ImportOutcome::Cancelled
                                                               : ImportOutcome::ChannelClosed;

    // Taken is not kept: the files may go only once the receiver says it has the result.
    auto answered = co_await answer.wait_for(options.answer_limit, *options.clock);
    if (!answered) co_return ImportOutcome::Cancelled;
    const AnswerVerdict verdict =
        judge_answer(*answered, answer.dropped() && results.is_closed(), result_uuid, options.answer_limit);
    if (verdict.ended) co_return *verdict.ended;

    if (verdict.unclaimed) {
        auto set_aside = [file = std::move(file), free_names = options.free_names, identity,
                          sources = std::move(sources)] {
            return set_aside_unclaimed(file, identity, sources, free_names);
        };
        auto moved = co_await async::run_blocking(*options.pool, std::move(set_aside));
        // Still in place: offered again, so that the next reading sets it aside.
        if (moved && !*moved) co_return ImportOutcome::SetAsideFailed;
        co_return ImportOutcome::Unclaimed;
    }
    // A result already stored from this file: the copies made for this second reading have no row.
    const bool drop_copies = answer.answered() == StoreOutcome::AlreadyStored && !sources.empty();
    // An abort meanwhile does not stop the disposal: it completes on the pool, and the result has
    // been delivered either way.
    auto dispose = [file = std::move(file), import_dir = std::move(import_dir), debug_archive, drop_copies,
                    spool_dir = std::move(spool_dir), result_uuid, free_names = options.free_names, identity,
                    sources = std::move(sources), before = options.before_dispose, after_claim = options.after_claim] {
        const log::Span span = import_span();
        if (before) before(file);
        dispose_delivered(file, identity, sources, import_dir, debug_archive, free_names, after_claim);
        if (drop_copies)
            (void)fsutil::remove_beneath(spool_dir, util::path_from_utf8(result_uuid), fsutil::RemoveMode::Tree);
    };
    (void)co_await async::run_blocking(*options.pool, std::move(dispose));
    co_return ImportOutcome::Delivered;
}

}  // namespace proxy_core::connectors::gdt
