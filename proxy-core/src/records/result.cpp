/*
 * Converts measurements, patient matches, skipped files and string lists between structs and JSON.
 * Most functions go straight to json::parse or json::to_text and the overloads here. Two tasks
 * differ: skipped_file_from_value takes what it can use from a value instead of reporting errors,
 * and write_attachment_paths checks its input first and can therefore fail although it writes.
 */
#include "proxy_core/records/result.hpp"

#include <fmt/format.h>

#include "proxy_core/util/utf8.hpp"
#include "proxy_core/util/path_text.hpp"

namespace proxy_core::records {

// A measurement needs its name and wert; einheit and referenzbereich may be missing and stay
// empty.
json::Status read_value(json::Reader& r, Measurement& out) {
    return r.object("Measurement", {
                                       json::req("name", out.name),
                                       json::req("wert", out.wert),
                                       json::opt("einheit", out.einheit),
                                       json::opt("referenzbereich", out.referenzbereich),
                                   });
}

json::Status read_value(json::Reader& r, PatientMatch& out) {
    return r.object("PatientMatch", {
                                        json::req("name", out.name),
                                        json::req("vorname", out.vorname),
                                        json::req("geburtsdatum", out.geburtsdatum),
                                    });
}

// An entry without retryable reads as retryable, so only an explicit false rules that out.
json::Status read_value(json::Reader& r, SkippedFile& out) {
    return r.object("SkippedFile", {
                                       json::req("file", out.file),
                                       json::req("reason", out.reason),
                                       json::dflt("retryable", out.retryable, true),
                                   });
}

void write_value(json::Writer& w, const Measurement& m) {
    w.begin_object()
        .field("name", m.name)
        .field("wert", m.wert)
        .field("einheit", m.einheit)
        .field("referenzbereich", m.referenzbereich)
        .end_object();
}

void write_value(json::Writer& w, const PatientMatch& p) {
    w.begin_object()
        .field("name", p.name)
        .field("vorname", p.vorname)
        .field("geburtsdatum", p.geburtsdatum)
        .end_object();
}

void write_value(json::Writer& w, const SkippedFile& s) {
    w.begin_object().field("file", s.file).field("reason", s.reason).field("retryable", s.retryable).end_object();
}

std::expected<std::vector<Measurement>, json::JsonError> parse_measurements(std::string_view text) {
    return json::parse<std::vector<Measurement>>(text);
}

std::expected<PatientMatch, json::JsonError> parse_patient_match(std::string_view text) {
    return json::parse<PatientMatch>(text);
}

std::expected<std::vector<SkippedFile>, json::JsonError> parse_skipped_files(std::string_view text) {
    return json::parse<std::vector<SkippedFile>>(text);
}

std::expected<std::vector<std::string>, json::JsonError> parse_string_list(std::string_view text) {
    return json::parse<std::vector<std::string>>(text);
}

// The lenient counterpart of read_value: just file is needed, as a non-empty string, and without
// it the result is empty rather than an error. A reason or retryable that is missing or of the
// wrong type keeps the initial value of SkippedFile, so {"file": "a", "reason": 5} still gives an
// entry for "a".
std::optional<SkippedFile> skipped_file_from_value(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto file = value.find("file");
    // The order of the tests matters: the iterator may be dereferenced only after the end check,
    // and get_ref throws if the value is not a string.
    if (file == value.end() || !file->is_string() || file->get_ref<const std::string&>().empty()) return std::nullopt;
    SkippedFile out;
    out.file = file->get<std::string>();
    if (auto reason = value.find("reason"); reason != value.end() && reason->is_string()) {
        out.reason = reason->get<std::string>();
    }
    if (auto retryable = value.find("retryable"); retryable != value.end() && retryable->is_boolean()) {
        out.retryable = retryable->get<bool>();
    }
    return out;
}

std::string write_measurements(const std::vector<Measurement>& values) { return json::to_text(values); }
std::string write_patient_match(const PatientMatch& match) { return json::to_text(match); }
std::string write_skipped_files(const std::vector<SkippedFile>& files) { return json::to_text(files); }
std::string write_string_list(const std::vector<std::string>& texts) { return json::to_text(texts); }

// All or nothing: the first path that is not valid UTF-8 ends the call with an error, and no text
// is produced for the others. An empty list passes and is written as such.
std::expected<std::string, json::JsonError> write_attachment_paths(const std::vector<std::string>& paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!util::is_valid_utf8(paths[i])) {
            json::JsonError e;
            e.kind = json::ErrorKind::Unencodable;
            // Names the path by its position, counted from 1, so the one at index 0 is "Nr. 1".
            // The path itself is left out, as its bytes are not valid text.
            e.message =
                fmt::format("Anhangspfad Nr. {} ist kein gültiges UTF-8 und kann nicht gespeichert werden", i + 1);
            return std::unexpected(std::move(e));
        }
    }
    // json::to_text gives back plain text with no error to test, so bad bytes have to be caught by
    // the loop above.
    return json::to_text(paths);
}

// Turns each path into text and leaves the check to the string overload. The order is kept, so the
// number in an error also fits the position in this list.
std::expected<std::string, json::JsonError> write_attachment_paths(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> texts;
    texts.reserve(paths.size());
    for (const auto& p : paths) texts.push_back(util::path_to_utf8(p));
    return write_attachment_paths(texts);
}

}  // namespace proxy_core::records
