// The local configuration: configured devices, application settings, bound accounts and the
// document that holds them (the plaintext of config.bin).
//
// Reading follows the common record rules (keys in any order, unknown keys dropped, a repeated key
// an error, the first missing required key named, null only for optional fields, a default only for
// a missing key, integers exact). No setting carries a range check on reading: a stored 0 reads as
// 0; the ranges belong to whoever changes a setting. Writing writes every key, absent optionals as
// null, and a device's `values` in ascending byte order of their keys. Writing cannot fail.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/json/writer.hpp"

namespace proxy_core::records {

struct DeviceConfig {
    std::string id;
    std::string name;
    std::string connector;
    // Connector settings under the keys its schema declares, unchanged whatever their JSON type;
    // ordered by key. A key repeated inside `values` keeps its later value.
    std::map<std::string, nlohmann::json> values;
    // Company UUIDs of the accounts the device serves (compared with TenantRecord::company_uuid).
    std::vector<std::string> shared_with;
    friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

inline constexpr std::uint64_t kDefaultErgebnisTage = 30;
inline constexpr std::uint64_t kDefaultAbrufSekunden = 30;
inline constexpr bool kDefaultAutoUpdate = true;
inline constexpr std::string_view kDefaultUpdateChannel = "stable";
inline constexpr bool kDefaultErrorReporting = true;
// Not a reading default (the key is required): the value of the starting configuration.
inline constexpr std::uint64_t kStartingKarenzStunden = 24;

struct AppSettings {
    std::uint64_t karenz_stunden = kStartingKarenzStunden;  // required on reading
    std::uint64_t ergebnis_tage = kDefaultErgebnisTage;
    std::uint64_t abruf_sekunden = kDefaultAbrufSekunden;
    bool auto_update = kDefaultAutoUpdate;
    std::string update_channel{kDefaultUpdateChannel};  // any text is read and written back
    bool error_reporting = kDefaultErrorReporting;
    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// What the cloud last told of an account's company and device: kept in the account's record and
// shown in the account list as it is.
struct AccountInfo {
    std::optional<std::string> company_uuid;
    std::optional<std::string> company_name;
    std::optional<std::int64_t> device_id;
    std::optional<std::string> device_name;
    std::optional<std::int64_t> connected_since;
    std::optional<std::int64_t> last_seen_at;
    friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

struct TenantRecord : AccountInfo {
    std::string tenant_id;
    std::optional<std::string> device_client_id;
    std::optional<std::int64_t> info_fetched_at;
    std::optional<std::string> lab_request_device_id;
    // The cloud refused the account's tokens for good and they were purged: the account waits for a
    // new activation. Its record, jobs and results stay, and every start knows it from this mark
    // (a record without tokens and without it is a remnant the engine start forgets).
    bool awaiting_reactivation = false;
    friend bool operator==(const TenantRecord&, const TenantRecord&) = default;
};

struct ConfigFile {
    std::vector<DeviceConfig> devices;
    AppSettings settings;
    std::vector<TenantRecord> tenants;
    friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};

// The configuration used while config.bin does not exist: no devices, no accounts, karenz_stunden
// 24 and the other settings at their defaults.
ConfigFile starting_config();

std::expected<ConfigFile, json::JsonError> parse_config_file(std::string_view text);
std::string write_config_file(const ConfigFile& config);

std::expected<DeviceConfig, json::JsonError> parse_device_config(std::string_view text);
// The argument `device` of save_device, already parsed, by the same rules.
std::expected<DeviceConfig, json::JsonError> device_config_from_value(const nlohmann::json& value);
// The result of list_devices: a JSON array of devices in stored order.
std::string write_device_list(const std::vector<DeviceConfig>& devices);

std::expected<AppSettings, json::JsonError> parse_app_settings(std::string_view text);
// The settings as a generic JSON value (keys in ascending byte order), for the diagnostics bundle.
nlohmann::json app_settings_to_value(const AppSettings& settings);

std::expected<TenantRecord, json::JsonError> parse_tenant_record(std::string_view text);

json::Status read_value(json::Reader& r, DeviceConfig& out);
json::Status read_value(json::Reader& r, AppSettings& out);
json::Status read_value(json::Reader& r, TenantRecord& out);
json::Status read_value(json::Reader& r, ConfigFile& out);
void write_value(json::Writer& w, const DeviceConfig& d);
void write_value(json::Writer& w, const AppSettings& s);
void write_value(json::Writer& w, const TenantRecord& t);
void write_value(json::Writer& w, const ConfigFile& c);

}  // namespace proxy_core::records
