/*
 * Converts the configuration and its parts between structs and JSON. For each record, read_value
 * says which keys are required, optional or filled with a default, and write_value lists the keys
 * again for output. The parse and write functions choose the type and leave the work to the json
 * helpers, which come back to these overloads for the nested records. The key lists are kept by
 * hand, so a new field has to be added on both sides.
 */
#include "proxy_core/records/config.hpp"

namespace proxy_core::records {

// shared_with may be missing and then reads as an empty list. The other keys are required, so a
// device without values is refused rather than given empty ones.
json::Status read_value(json::Reader& r, DeviceConfig& out) {
    return r.object("DeviceConfig", {
                                        json::req("id", out.id),
                                        json::req("name", out.name),
                                        json::req("connector", out.connector),
                                        json::req("values", out.values),
                                        json::dflt("shared_with", out.shared_with, std::vector<std::string>{}),
                                    });
}

// karenz_stunden is the one setting without a fallback: {"karenz_stunden": 4} reads as complete
// settings with the kDefault constants for the rest, while an empty object is an error.
json::Status read_value(json::Reader& r, AppSettings& out) {
    return r.object("AppSettings",
                    {
                        json::req("karenz_stunden", out.karenz_stunden),
                        json::dflt("ergebnis_tage", out.ergebnis_tage, kDefaultErgebnisTage),
                        json::dflt("abruf_sekunden", out.abruf_sekunden, kDefaultAbrufSekunden),
                        json::dflt("auto_update", out.auto_update, kDefaultAutoUpdate),
                        json::dflt("update_channel", out.update_channel, std::string(kDefaultUpdateChannel)),
                        json::dflt("error_reporting", out.error_reporting, kDefaultErrorReporting),
                    });
}

// A record with nothing but tenant_id is valid: the optional fields stay empty and
// awaiting_reactivation reads as false.
json::Status read_value(json::Reader& r, TenantRecord& out) {
    return r.object("TenantRecord", {
                                        json::req("tenant_id", out.tenant_id),
                                        json::opt("device_client_id", out.device_client_id),
                                        json::opt("company_uuid", out.company_uuid),
                                        json::opt("company_name", out.company_name),
                                        json::opt("device_id", out.device_id),
                                        json::opt("device_name", out.device_name),
                                        json::opt("connected_since", out.connected_since),
                                        json::opt("last_seen_at", out.last_seen_at),
                                        json::opt("info_fetched_at", out.info_fetched_at),
                                        json::opt("lab_request_device_id", out.lab_request_device_id),
                                        json::dflt("awaiting_reactivation", out.awaiting_reactivation, false),
                                    });
}

// devices has to be present even when there are none, as an empty list. A file without tenants is
// accepted and reads as having none.
json::Status read_value(json::Reader& r, ConfigFile& out) {
    return r.object("ConfigFile", {
                                      json::req("devices", out.devices),
                                      json::req("settings", out.settings),
                                      json::dflt("tenants", out.tenants, std::vector<TenantRecord>{}),
                                  });
}

// shared_with is written even when it is empty, so a device that was read without the key has it
// once it is written again.
void write_value(json::Writer& w, const DeviceConfig& d) {
    w.begin_object()
        .field("id", d.id)
        .field("name", d.name)
        .field("connector", d.connector)
        .field("values", d.values)
        .field("shared_with", d.shared_with)
        .end_object();
}

// These keys are listed a second time in app_settings_to_value; a new setting belongs in both
// places and in read_value.
void write_value(json::Writer& w, const AppSettings& s) {
    w.begin_object()
        .field("karenz_stunden", s.karenz_stunden)
        .field("ergebnis_tage", s.ergebnis_tage)
        .field("abruf_sekunden", s.abruf_sekunden)
        .field("auto_update", s.auto_update)
        .field("update_channel", s.update_channel)
        .field("error_reporting", s.error_reporting)
        .end_object();
}

// No field is skipped here, so how an empty optional appears in the text is decided by the writer
// alone.
void write_value(json::Writer& w, const TenantRecord& t) {
    w.begin_object()
        .field("tenant_id", t.tenant_id)
        .field("device_client_id", t.device_client_id)
        .field("company_uuid", t.company_uuid)
        .field("company_name", t.company_name)
        .field("device_id", t.device_id)
        .field("device_name", t.device_name)
        .field("connected_since", t.connected_since)
        .field("last_seen_at", t.last_seen_at)
        .field("info_fetched_at", t.info_fetched_at)
        .field("lab_request_device_id", t.lab_request_device_id)
        .field("awaiting_reactivation", t.awaiting_reactivation)
        .end_object();
}

void write_value(json::Writer& w, const ConfigFile& c) {
    w.begin_object().field("devices", c.devices).field("settings", c.settings).field("tenants", c.tenants).end_object();
}

// The values are positional: no devices, settings as AppSettings initialises itself, no tenants.
// Reordering the members of ConfigFile means reordering them here.
ConfigFile starting_config() { return ConfigFile{{}, AppSettings{}, {}}; }

std::expected<ConfigFile, json::JsonError> parse_config_file(std::string_view text) {
    return json::parse<ConfigFile>(text);
}
std::string write_config_file(const ConfigFile& config) { return json::to_text(config); }

// Takes a single device, under the same rules as an entry of the devices list in the
// configuration.
std::expected<DeviceConfig, json::JsonError> parse_device_config(std::string_view text) {
    return json::parse<DeviceConfig>(text);
}
// For a caller that already holds a parsed JSON value: the same read_value rules apply as in
// parse_device_config, without a detour through text.
std::expected<DeviceConfig, json::JsonError> device_config_from_value(const nlohmann::json& value) {
    return json::from_value<DeviceConfig>(value);
}
// Gives a bare array without the enclosing configuration object; its entries have the same form as
// in the configuration, since the same overload writes them.
std::string write_device_list(const std::vector<DeviceConfig>& devices) { return json::to_text(devices); }

std::expected<AppSettings, json::JsonError> parse_app_settings(std::string_view text) {
    return json::parse<AppSettings>(text);
}

// Builds a JSON value instead of text, so it does not pass through write_value. As each inner pair
// begins with a string, nlohmann::json makes an object of the list and not an array of arrays.
nlohmann::json app_settings_to_value(const AppSettings& s) {
    return nlohmann::json{
        {"karenz_stunden", s.karenz_stunden}, {"ergebnis_tage", s.ergebnis_tage},
        {"abruf_sekunden", s.abruf_sekunden}, {"auto_update", s.auto_update},
        {"update_channel", s.update_channel}, {"error_reporting", s.error_reporting},
    };
}

std::expected<TenantRecord, json::JsonError> parse_tenant_record(std::string_view text) {
    return json::parse<TenantRecord>(text);
}

}  // namespace proxy_core::records
