#include "proxy_core/connectors/gdt/import.hpp"

#include "gdt/fields.hpp"
#include "gdt/test_results.hpp"
#include "fsutil/posix.hpp"
#include "proxy_core/fsutil/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace proxy_core::connectors::gdt {

namespace fs = std::filesystem;
namespace field = ::gdt::parser::field;

namespace {

using fsutil::posix::Fd;

std::string system_text(int err) { return fsutil::posix::errno_code(err).message(); }

std::string too_large_text(std::uint64_t size, std::uint64_t max_bytes) {
    return fmt::format("Datei zu groß: {} Bytes (erlaubt sind höchstens {})", size, describe_size_limit(max_bytes));
}

struct Logger {
    const LogSink& sink;
    void operator()(LogLevel level, std::string_view message, std::span<const LogField> fields = {}) const {
        sink(LogRecord{level, kLogTarget, message, fields, {}});
    }
};

}  // namespace

std::expected<std::string, std::string> read_result_file(const fs::path& file, std::uint64_t max_bytes) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(system_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(system_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("keine reguläre Datei"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return std::unexpected(too_large_text(size, max_bytes));

    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // The file may still grow after the size was read; read on, but never past the limit.
            if (bytes.size() > max_bytes) return std::unexpected(too_large_text(bytes.size(), max_bytes));
            bytes.resize(bytes.size() + std::min<std::uint64_t>(64 * 1024, max_bytes + 1 - bytes.size()));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

DeviceResult result_from_record(const ::gdt::parser::GdtRecord& record, std::string device_id) {
    DeviceResult result;
    result.device_id = std::move(device_id);
    result.patient_ref = record.first_value(field::kPatientNumber);
    result.patient_svnr = record.first_value(field::kInsuranceNumber);
    const auto name = record.first_value(field::kSurname);
    const auto vorname = record.first_value(field::kFirstName);
    const auto geburtsdatum = record.first_value(field::kBirthDate);
    if (name && vorname && geburtsdatum) {
        result.patient_match = records::PatientMatch{std::string(*name), std::string(*vorname), std::string(*geburtsdatum)};
    }
    // Each text is copied once, from the record straight into its measurement.
    const auto tests = ::gdt::parser::test_results(record.fields());
    result.values.resize(tests.size());
    for (std::size_t i = 0; i < tests.size(); ++i) {
        const auto& test = tests[i];
        records::Measurement& m = result.values[i];
        m.name = record.value(test.name.value_or(test.test_ident));
        if (test.value) m.wert = record.value(*test.value);
        if (test.unit) m.einheit.emplace(record.value(*test.unit));
        if (test.normal_range) m.referenzbereich.emplace(record.value(*test.normal_range));
    }
    return result;
}

std::string invalid_reference_note(std::string_view reference) {
    return fmt::format("Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): {}", reference);
}

std::string attachment_note(const AttachmentRefusal& refusal, std::string_view reference, std::uint64_t max_bytes) {
    switch (refusal.kind) {
        case AttachmentRefusal::Kind::OutsideImportDir:
            return invalid_reference_note(reference);
        case AttachmentRefusal::Kind::NotFound:
            return fmt::format("Anhang nicht gefunden: {}", reference);
        case AttachmentRefusal::Kind::TooLarge:
            return fmt::format("Anhang zu groß (mehr als {}), nicht übernommen: {}", describe_size_limit(max_bytes),
                               reference);
        case AttachmentRefusal::Kind::SpoolFailed:
            return fmt::format("Spool-Fehler für Anhang {}: {}", reference, refusal.spool_error);
    }
    return fmt::format("Anhang nicht übernommen: {}", reference);
}

asio::awaitable<ImportOutcome> process_result_file(fs::path file, fs::path import_dir, fs::path spool_dir,
                                                   std::string device_id, ::gdt::encoding::GdtCharset charset,
                                                   bool debug_archive, async::Sender<DeviceResult>& results,
                                                   ImportOptions options) {
    const LogSink sink = in_span(options.log, kImportSpan);
    const Logger log{sink};

    auto bytes = read_result_file(file, options.max_file_bytes);
    if (!bytes) {
        log(LogLevel::Warning, fmt::format("GDT-Datei konnte nicht gelesen werden: {}", bytes.error()));
        move_to_failed(file, sink, options.free_names);
        co_return ImportOutcome::Failed;
    }
    auto record = ::gdt::parser::parse_record(*bytes, charset);
    if (!record) {
        log(LogLevel::Warning, fmt::format("GDT-Parse-Fehler (kein Inhalt geloggt): {}", record.error().display()));
        move_to_failed(file, sink, options.free_names);
        co_return ImportOutcome::Failed;
    }
    bytes->clear();
    bytes->shrink_to_fit();
    if (record->record_type != kResultRecordType) {
        log(LogLevel::Debug, fmt::format("GDT-Datei hat Satzart {}, wird ignoriert", record->record_type));
        co_return ImportOutcome::Ignored;
    }

    DeviceResult result = result_from_record(*record, std::move(device_id));
    result.result_id = util::Uuid::new_v4();
    const std::string result_uuid = result.result_id.to_string();
    std::vector<fs::path> source_files;

    for (const std::string_view value : record->all_values(field::kFileReference)) {
        const std::string reference(value);
        const std::array<LogField, 2> fields{LogField{"result_uuid", result_uuid}, LogField{"datei", reference}};
        if (!check_reference(reference)) {
            log(LogLevel::Warning, "Dateiverweis mit ungültigem Pfad abgelehnt (Traversal-Schutz)", fields);
            result.notes.push_back(invalid_reference_note(reference));
            continue;
        }
        auto spooled = spool_reference(import_dir, reference, spool_dir, result_uuid, sink, options.spool);
        if (spooled) {
            result.attachments.push_back(std::move(spooled->spool_path));
            source_files.push_back(std::move(spooled->source_path));
            continue;
        }
        const AttachmentRefusal& refusal = spooled.error();
        switch (refusal.kind) {
            case AttachmentRefusal::Kind::OutsideImportDir:
                log(LogLevel::Warning, "Dateiverweis mit ungültigem Pfad abgelehnt (Traversal-Schutz)", fields);
                break;
            case AttachmentRefusal::Kind::NotFound:
                log(LogLevel::Warning, "Anhang-Datei nicht gefunden, wird übersprungen",
                    std::span<const LogField>(fields.data(), 1));
                break;
            case AttachmentRefusal::Kind::TooLarge:
                log(LogLevel::Warning, "Anhang-Datei zu groß, wird übersprungen", fields);
                break;
            case AttachmentRefusal::Kind::SpoolFailed:
                log(LogLevel::Warning, fmt::format("Spool-Fehler für Anhang: {}", refusal.spool_error), fields);
                break;
        }
        result.notes.push_back(attachment_note(refusal, reference, options.spool.max_bytes));
    }

    auto [ack, answer] = make_result_ack();
    result.ack = std::move(ack);
    auto sent = co_await results.send(std::move(result));
    if (!sent) co_return sent.error() == async::Error::Cancelled ? ImportOutcome::Cancelled : ImportOutcome::ChannelClosed;

    // Taken is not kept: the files may go only once the receiver says it has the result.
    auto outcome = co_await answer.wait();
    if (!outcome) co_return ImportOutcome::Cancelled;
    // Dropped unanswered because the receiver went away with it still in the channel: the same as
    // a send that found the channel closed, and as silent.
    if (answer.dropped() && results.is_closed()) co_return ImportOutcome::ChannelClosed;
    if (!may_dispose(*outcome)) {
        const std::array<LogField, 1> fields{LogField{"result_uuid", result_uuid}};
        log(LogLevel::Warning, "Ergebnis wurde nicht gespeichert, GDT-Datei bleibt im Import-Verzeichnis", fields);
        co_return ImportOutcome::NotStored;
    }

    archive_or_delete(file, import_dir, debug_archive, sink, options.free_names);
    for (const auto& source : source_files) archive_or_delete(source, import_dir, debug_archive, sink, options.free_names);
    co_return ImportOutcome::Delivered;
}

}  // namespace proxy_core::connectors::gdt
