// The settings of a GDT device: the form the connector declares, how a device's `values` are read
// into GdtSettings, the validation run when a device is saved or tested, and the check made before a
// GDT device becomes an account's target for laboratory requests.
//
// parse_settings(values) checks, in this order, and the first failure is the answer:
//   export_dir, import_dir, gdt_id_geraet, gdt_id_edv must be JSON strings ("{key} fehlt"; a value
//   of another JSON kind counts as missing, and the form's default "VELMORAT" is not applied);
//   charset: a string must name one of the five sets exactly ("Unbekannter Charset: {}"), anything
//   else means cp437; dateiname: a string is taken unchanged (also ""), else "EXPORT.GDT";
//   debug_archive: a boolean is taken, else true. The directories are not looked at.
//
// validate_settings(device) adds, in this order: both identifiers exactly 8 characters (Unicode
// scalar values, not bytes), the two identifiers different (case-sensitive), export_dir and then
// import_dir each an absolute path (check_absolute_dir) and existing and writable
// (fsutil::check_dir_writable, which leaves no probe file), and finally a usable request file name
// (check_request_name, then no directory at the name beneath export_dir). The last step keeps a
// device from being saved whose every request would otherwise end as a configuration error at
// submission. A relative directory would be resolved against whatever the program's working
// directory happens to be, so it is refused rather than guessed at.
//
// Nothing here logs or changes state; every failure is a German text for the caller.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gdt/encoding.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/records/schema.hpp"

namespace proxy_core::connectors::gdt {

// The kind under which the connector registry files the GDT connector.
inline constexpr std::string_view kKind = "gdt";
inline constexpr std::string_view kDefaultRequestFileName = "EXPORT.GDT";
// What the form proposes for gdt_id_edv (this program's own GDT sender id).
inline constexpr std::string_view kDefaultSenderId = "VELMORAT";
inline constexpr std::size_t kGdtIdLength = 8;

struct GdtSettings {
    std::filesystem::path export_dir;
    std::filesystem::path import_dir;
    std::string gdt_id_geraet;  // the device software's id (receiver, 8315)
    std::string gdt_id_edv;     // this program's id (sender, 8316)
    std::string dateiname;      // name of the request file inside export_dir
    bool debug_archive = true;
    ::gdt::encoding::GdtCharset charset = ::gdt::encoding::GdtCharset::Cp437;
    friend bool operator==(const GdtSettings&, const GdtSettings&) = default;
};

using SettingValues = std::map<std::string, nlohmann::json>;

std::expected<GdtSettings, std::string> parse_settings(const SettingValues& values);

// The nine fields of the device form, in form order.
std::vector<records::SchemaField> config_schema();

std::expected<void, std::string> validate_settings(const records::DeviceConfig& device);

// The request file name (dateiname, or the name a ready-made GDT file brings) must name a file
// beneath the export directory. First it must name a file at all: not empty, no NUL byte, and its
// last component (separators "/" and "\\") neither empty (a trailing separator), "." nor "..";
// else "Ungültiger Dateiname der Auftragsdatei: {}". Then it must stay beneath the folder as a
// cloud file name must (is_safe_relative_name: no "..", no leading separator, no drive or share
// prefix); else "Ungültiger Dateiname (Traversal-Schutz): {}". Last, each component must be a name
// Windows keeps (fsutil/windows_names.hpp), on every platform: "Ungültiger Dateiname der
// Auftragsdatei (unter Windows ein Gerätename): {}", "(endet auf Punkt oder Leerzeichen)", "(unter
// Windows nicht erlaubtes Zeichen {char})", "(enthält ein Steuerzeichen)". All with the quoted name.
std::expected<void, std::string> check_request_name(std::string_view name);

// "{key}: Pfad muss absolut sein: {quoted path}" unless `dir` is an absolute path.
std::expected<void, std::string> check_absolute_dir(std::string_view key, const std::filesystem::path& dir);

// Account key = the account's company UUID. No device id (the target is being cleared) is accepted
// at once; otherwise, in this order: "Für diesen Account besteht keine Bindung", "Gerät {} existiert
// nicht" (the id), "Gerät {} ist kein GDT-Gerät" (the device's name), "Gerät {} ist diesem Account
// nicht freigegeben" (the device's name). The first device with the id decides.
std::expected<void, std::string> check_lab_request_target(std::string_view account_key,
                                                          std::optional<std::string_view> device_id,
                                                          std::span<const records::DeviceConfig> devices,
                                                          std::span<const records::TenantRecord> tenants);

// The number of Unicode scalar values of UTF-8 text (bytes that do not continue a sequence).
std::size_t utf8_length(std::string_view text);

}  // namespace proxy_core::connectors::gdt
