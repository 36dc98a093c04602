// The records of a device's result and the JSON texts a stored result keeps in its columns:
// values_json (Measurement list), attachments_json (list of paths), patient_match_json (one
// PatientMatch), notes_json (list of texts) and skipped_files_json (SkippedFile list).
//
// The parse_* readers are all or nothing: one bad element makes the whole text unreadable, and the
// caller falls back as its column requires. skipped_file_from_value reads one entry of the cloud's
// upload answer leniently and never fails.
//
// Attachment paths: write_attachment_paths refuses a path that is not valid UTF-8 instead of
// quietly producing an empty or altered list. Storing such a result with an empty attachments_json
// would upload it without its files and report success, so the caller must handle the refusal
// (keep the result back, or drop that attachment with a note) where the user can see it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/json/writer.hpp"

namespace proxy_core::records {

struct Measurement {
    std::string name;
    std::string wert;  // as the device gave it; never a JSON number
    std::optional<std::string> einheit;
    std::optional<std::string> referenzbereich;
    friend bool operator==(const Measurement&, const Measurement&) = default;
};

struct PatientMatch {
    std::string name;
    std::string vorname;
    std::string geburtsdatum;
    friend bool operator==(const PatientMatch&, const PatientMatch&) = default;
};

struct SkippedFile {
    std::string file;
    std::string reason;
    bool retryable = true;  // a stored entry without the key is retryable
    friend bool operator==(const SkippedFile&, const SkippedFile&) = default;
};

std::expected<std::vector<Measurement>, json::JsonError> parse_measurements(std::string_view text);
std::expected<PatientMatch, json::JsonError> parse_patient_match(std::string_view text);
std::expected<std::vector<SkippedFile>, json::JsonError> parse_skipped_files(std::string_view text);
// A JSON array whose elements must all be strings (attachments_json, notes_json).
std::expected<std::vector<std::string>, json::JsonError> parse_string_list(std::string_view text);

// One element of the upload answer's `skipped` array: an object whose `file` is a non-empty string;
// `reason` when it is a string, else empty; `retryable` when it is a bool, else true. Anything else
// gives none.
std::optional<SkippedFile> skipped_file_from_value(const nlohmann::json& value);

std::string write_measurements(const std::vector<Measurement>& values);
std::string write_patient_match(const PatientMatch& match);
std::string write_skipped_files(const std::vector<SkippedFile>& files);
// A list of texts (notes); a text that is not valid UTF-8 has its bad bytes replaced by U+FFFD.
std::string write_string_list(const std::vector<std::string>& texts);

// attachments_json: the paths as JSON strings, or an Unencodable error naming the position of the
// first path that is not valid UTF-8 (nothing is written then).
std::expected<std::string, json::JsonError> write_attachment_paths(const std::vector<std::filesystem::path>& paths);
std::expected<std::string, json::JsonError> write_attachment_paths(const std::vector<std::string>& paths);

json::Status read_value(json::Reader& r, Measurement& out);
json::Status read_value(json::Reader& r, PatientMatch& out);
json::Status read_value(json::Reader& r, SkippedFile& out);
void write_value(json::Writer& w, const Measurement& m);
void write_value(json::Writer& w, const PatientMatch& p);
void write_value(json::Writer& w, const SkippedFile& s);

}  // namespace proxy_core::records
