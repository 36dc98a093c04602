/*
 * Turns a device's stored key/value settings into typed GdtSettings and judges whether they can be
 * used. parse_settings only reads and converts, so the run loop and the request code can call it
 * at each step without touching the disk. validate_settings starts from its result and adds the
 * checks on ids, folders and the request name, the last of which the request code repeats before
 * it opens a folder. The first fault ends a check and comes back as German text. No state is kept
 * between calls.
 */
#include "proxy_core/connectors/gdt/settings.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "proxy_core/connectors/gdt/gdt_file.hpp"
#include "proxy_core/fsutil/dir_check.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/opened.hpp"
#include "proxy_core/fsutil/windows_names.hpp"
#include "util/quoted.hpp"
#include "proxy_core/util/path_text.hpp"

namespace proxy_core::connectors::gdt {

namespace {

// Null stands for both a missing key and a value of another JSON type. The pointer leads into the
// map, so it holds only while that entry stays unchanged.
const std::string* string_value(const SettingValues& values, std::string_view key) {
    auto it = values.find(std::string(key));
    if (it == values.end() || !it->second.is_string()) return nullptr;
    return it->second.get_ptr<const std::string*>();
}

// A number under the key is reported as missing too. An empty string counts as present: an empty
// id gets as far as check_id_length, which refuses it with length 0.
std::expected<std::string, std::string> required_string(const SettingValues& values, std::string_view key) {
    if (const std::string* s = string_value(values, key)) return *s;
    return std::unexpected(fmt::format("{} fehlt", key));
}

// Counts characters, not bytes: "GERÄT001" takes 9 bytes in UTF-8 but has 8 characters and passes.
// The message spells out the 8, so it has to change together with kGdtIdLength.
std::expected<void, std::string> check_id_length(std::string_view key, std::string_view id) {
    const std::size_t n = utf8_length(id);
    if (n != kGdtIdLength) return std::unexpected(fmt::format("{} muss genau 8 Zeichen haben, hat aber {}", key, n));
    return {};
}

}  // namespace

// Counts the bytes that do not continue a character, which in UTF-8 are those not of the form
// 10xxxxxx. "Ä" is C3 84: C3 masked gives C0 and counts, 84 masked gives 80 and does not, so the
// length is 1. The text is not checked for being valid UTF-8.
std::size_t utf8_length(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Needs the two folders and the two ids, reported in this order when missing; the other keys are
// optional. Success says nothing about id lengths, absolute paths or the file name.
std::expected<GdtSettings, std::string> parse_settings(const SettingValues& values) {
    GdtSettings s;
    auto export_dir = required_string(values, "export_dir");
    if (!export_dir) return std::unexpected(std::move(export_dir.error()));
    auto import_dir = required_string(values, "import_dir");
    if (!import_dir) return std::unexpected(std::move(import_dir.error()));
    auto geraet = required_string(values, "gdt_id_geraet");
    if (!geraet) return std::unexpected(std::move(geraet.error()));
    auto edv = required_string(values, "gdt_id_edv");
    if (!edv) return std::unexpected(std::move(edv.error()));

    // Without a string here the charset stays as GdtSettings initialises it. Only a string that
    // names no known charset is an error.
    if (const std::string* name = string_value(values, "charset")) {
        auto charset = ::gdt::encoding::charset_from_name(*name);
        if (!charset) return std::unexpected(fmt::format("Unbekannter Charset: {}", *name));
        s.charset = *charset;
    }
    // An empty string is kept rather than replaced by the default; check_request_name refuses it
    // later.
    if (const std::string* name = string_value(values, "dateiname")) {
        s.dateiname = *name;
    } else {
        s.dateiname = std::string(kDefaultRequestFileName);
    }
    // A text such as "true" is no JSON boolean and leaves the initial value in place.
    if (auto it = values.find("debug_archive"); it != values.end() && it->second.is_boolean()) {
        s.debug_archive = it->second.get<bool>();
    }
    s.export_dir = util::path_from_utf8(*export_dir);
    s.import_dir = util::path_from_utf8(*import_dir);
    s.gdt_id_geraet = std::move(*geraet);
    s.gdt_id_edv = std::move(*edv);
    return s;
}

// The keys must match those parse_settings reads, and the four it insists on are the four marked
// true. Defaults and ranges given here are not applied there: a device without gdt_id_edv fails to
// parse although a default is listed.
std::vector<records::SchemaField> config_schema() {
    using namespace records::field_type;
    // Built from kAllCharsets, so a charset added there is offered here without a further change.
    std::vector<std::string> charsets;
    for (auto c : ::gdt::encoding::kAllCharsets) charsets.emplace_back(::gdt::encoding::charset_name(c));
    return {
        {"export_dir", "Export-Verzeichnis (Auftragsdateien)", true, std::nullopt, DirPath{true}},
        {"import_dir", "Import-Verzeichnis (Ergebnisdateien)", true, std::nullopt, DirPath{true}},
        {"gdt_id_geraet", "GDT-ID Gerät (8 Zeichen)", true, std::nullopt, Text{}},
        {"gdt_id_edv", "GDT-ID EDV/Proxy (8 Zeichen)", true, nlohmann::json(std::string(kDefaultSenderId)), Text{}},
        {"charset", "Zeichensatz", false, nlohmann::json("cp437"), Select{std::move(charsets)}},
        {"dateiname", "Dateiname der Auftragsdatei", false, nlohmann::json(std::string(kDefaultRequestFileName)),
         Text{}},
        {"timeout_minuten", "Timeout (Minuten)", false, nlohmann::json(30), Number{1, 480}},
        {"retry_intervall_sekunden", "Wiederholungsintervall bei Kollision (Sekunden)", false, nlohmann::json(30),
         Number{5, 600}},
        {"debug_archive", "Verarbeitete Dateien archivieren (Debug)", false, nlohmann::json(true), Bool{}},
    };
}

// Callers split the name and take its last component once this has passed, so a name without one
// must not get through.
std::expected<void, std::string> check_request_name(std::string_view name) {
    std::string_view last = name;
    // Both separators count on every platform: "sub\A.GDT" leaves "A.GDT", while "sub/" leaves
    // nothing and is refused below.
    if (auto pos = name.find_last_of("/\\"); pos != std::string_view::npos) last = name.substr(pos + 1);
    // A NUL byte would end the name early at the system call, and a different file would be written.
    if (name.empty() || last.empty() || last == "." || last == ".." || name.find('\0') != std::string_view::npos) {
        return std::unexpected(fmt::format("Ungültiger Dateiname der Auftragsdatei: {}", util::quoted(name)));
    }
    // The test above sees only the last part, so "../A.GDT" gets past it and is left for this one,
    // which takes the whole name.
    if (!is_safe_relative_name(name)) {
        return std::unexpected(fmt::format("Ungültiger Dateiname (Traversal-Schutz): {}", name));
    }
    // Refused on every platform: the same device settings and cloud files must name the same file
    // on the practice's Windows.
    for (const std::string& component : name_components(name)) {
        switch (fsutil::windows_name_refusal(component)) {
            case fsutil::WindowsNameRefusal::None: break;
            case fsutil::WindowsNameRefusal::ReservedDevice:
                return std::unexpected(fmt::format(
                    "Ungültiger Dateiname der Auftragsdatei (unter Windows ein Gerätename): {}", util::quoted(name)));
            case fsutil::WindowsNameRefusal::TrailingDotOrSpace:
                return std::unexpected(
                    fmt::format("Ungültiger Dateiname der Auftragsdatei (endet auf Punkt oder Leerzeichen): {}",
                                util::quoted(name)));
            // Dereferencing the character relies on windows_forbidden_character finding one
            // whenever windows_name_refusal gives this answer; the two must agree.
            case fsutil::WindowsNameRefusal::ForbiddenCharacter:
                return std::unexpected(
                    fmt::format("Ungültiger Dateiname der Auftragsdatei (unter Windows nicht erlaubtes Zeichen {}): {}",
                                *fsutil::windows_forbidden_character(component), util::quoted(name)));
            case fsutil::WindowsNameRefusal::ControlCharacter:
                return std::unexpected(fmt::format(
                    "Ungültiger Dateiname der Auftragsdatei (enthält ein Steuerzeichen): {}", util::quoted(name)));
        }
    }
    return {};
}

// A relative path would depend on the working directory of the process that uses it.
std::expected<void, std::string> check_absolute_dir(std::string_view key, const std::filesystem::path& dir) {
    if (util::is_absolute_path(dir)) return {};
    return std::unexpected(fmt::format("{}: Pfad muss absolut sein: {}", key, fsutil::quoted_path(dir)));
}

// Goes from checks on the values alone to those that ask the disk, so a wrong id is reported even
// while a share is unreachable. The answer about the folders holds only for the moment of the
// call.
std::expected<void, std::string> validate_settings(const records::DeviceConfig& device) {
    auto settings = parse_settings(device.values);
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (auto ok = check_id_length("gdt_id_geraet", settings->gdt_id_geraet); !ok) return ok;
    if (auto ok = check_id_length("gdt_id_edv", settings->gdt_id_edv); !ok) return ok;
    // Compared byte for byte, so ids that differ only in case count as different.
    if (settings->gdt_id_geraet == settings->gdt_id_edv) {
        return std::unexpected(fmt::format(
            "gdt_id_geraet und gdt_id_edv müssen unterschiedlich sein, sind aber beide '{}'. gdt_id_geraet ist die "
            "Kennung der Gerätesoftware (Empfänger), gdt_id_edv die von Velmor Daveziz (Sender)",
            settings->gdt_id_geraet));
    }
    // The pairs refer to the paths inside settings instead of copying them. The absolute check
    // comes first, or the write check could look at a folder relative to the working directory.
    for (const auto& [key, dir] :
         {std::pair<std::string_view, const std::filesystem::path&>{"export_dir", settings->export_dir},
          {"import_dir", settings->import_dir}}) {
        if (auto ok = check_absolute_dir(key, dir); !ok) return ok;
        if (auto ok = fsutil::check_dir_writable(key, dir); !ok) return std::unexpected(ok.error().display());
    }
    // One folder for both would put each request where the program imports from: a request that
    // does not parse would be moved to the failure folder before the device saw it, a ready-made
    // file of the result record type would be taken as the device's result, and the device would
    // find its own results beside the requests.
    // Compared by the folders' identities: the C runtime's stat behind std::filesystem::equivalent
    // fails on Windows for a folder written with a trailing separator, which would let the pair pass.
    {
        auto export_folder = fsutil::Opened::folder(settings->export_dir);
        auto import_folder = fsutil::Opened::folder(settings->import_dir);
        // Both numbers must match, since an inode number is unique only within its device: the
        // same inode on two drives means two folders.
        if (export_folder && import_folder && export_folder->identity().device == import_folder->identity().device &&
            export_folder->identity().inode == import_folder->identity().inode) {
            return std::unexpected(fmt::format(
                "export_dir und import_dir müssen unterschiedlich sein, sind aber beide {}. In export_dir legt "
                "Velmor Daveziz die Auftragsdateien für das Gerät ab, aus import_dir liest es dessen Ergebnisdateien",
                fsutil::quoted_path(settings->import_dir)));
        }
    }
    if (auto ok = check_request_name(settings->dateiname); !ok) return ok;
    // Joined component by component, as the request code does, so "sub\A.GDT" means the file A.GDT
    // in the folder sub on every platform.
    std::filesystem::path target = settings->export_dir;
    for (const std::string& c : name_components(settings->dateiname)) target /= util::path_from_utf8(c);
    std::error_code ec;
    // No file at the target is the normal case and passes. The error code overload answers false
    // when the path cannot be examined, where the other one would throw.
    if (std::filesystem::is_directory(target, ec)) {
        return std::unexpected(fmt::format("Auftragsdatei ist ein Verzeichnis: {}", fsutil::quoted_path(target)));
    }
    return {};
}

// Runs from the account to the device to the sharing between them, so the message names the first
// condition that is not met.
std::expected<void, std::string> check_lab_request_target(std::string_view account_key,
                                                          std::optional<std::string_view> device_id,
                                                          std::span<const records::DeviceConfig> devices,
                                                          std::span<const records::TenantRecord> tenants) {
    // Without a device there is no target to check, and the account needs no binding either.
    if (!device_id) return {};
    // A tenant without company_uuid matches no account, not even an empty key.
    const bool bound = std::any_of(tenants.begin(), tenants.end(), [&](const records::TenantRecord& t) {
        return t.company_uuid && *t.company_uuid == account_key;
    });
    if (!bound) return std::unexpected(std::string("Für diesen Account besteht keine Bindung"));
    auto device = std::find_if(devices.begin(), devices.end(),
                               [&](const records::DeviceConfig& d) { return d.id == *device_id; });
    // Only the id can be named here; the later messages have the device and use its name.
    if (device == devices.end()) return std::unexpected(fmt::format("Gerät {} existiert nicht", *device_id));
    if (device->connector != kKind) return std::unexpected(fmt::format("Gerät {} ist kein GDT-Gerät", device->name));
    // Sharing has to be explicit: a device with an empty list is shared with no account.
    if (std::find(device->shared_with.begin(), device->shared_with.end(), account_key) == device->shared_with.end()) {
        return std::unexpected(fmt::format("Gerät {} ist diesem Account nicht freigegeben", device->name));
    }
    return {};
}

}  // namespace proxy_core::connectors::gdt
