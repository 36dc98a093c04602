/*
 * Lists, checks, saves, tests and deletes device configurations, and sets which device receives an
 * account's lab requests. The functions that take a store change the file in one update call,
 * while the coroutines around them do the checks, write events and restart the engine. Checks come
 * before the write, and the restart comes after it, so the engine starts on the stored state.
 * Changes to devices also adjust the lab request targets of the accounts, so the two stay in step.
 */
#include "velmor_daveziz_lib/app_core/devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "proxy_core/connectors/gdt/settings.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"

namespace velmor_daveziz_lib::app_core {

namespace config_store = proxy_core::config_store;
namespace records = proxy_core::records;
namespace field_type = records::field_type;
using proxy_core::event_log::EventLevel;

std::expected<std::vector<DeviceConfig>, std::string> list_devices(const state::AppCore& core) {
    auto loaded = config_store::load_without_tenants_cached(*core.config_handle);
    if (!loaded) return std::unexpected(loaded.error().display());
    // The loaded pair holds the devices first and the settings second. It is local, so the list
    // can be moved out.
    return std::move(loaded->first);
}

// An unknown kind gives an empty return, not an error.
std::optional<views::DavezizorInfo> connector_info(const proxy_core::engine::DavezizorRegistry& registry,
                                                   std::string_view kind) {
    auto connector = registry.get(kind);
    if (!connector) return std::nullopt;
    return views::DavezizorInfo{std::string(kind), connector->capabilities(),
                                records::to_value(records::DavezizorSchema{connector->config_schema()})};
}

std::vector<views::DavezizorInfo> list_connectors() {
    // No spool directory is passed, as only capabilities and schemas are read here.
    auto registry = connector_registry({});
    std::vector<std::string> kinds = registry->entries();
    // Sorted by name, so the list has the same order on each call, whatever order the registry
    // gives.
    std::sort(kinds.begin(), kinds.end());
    std::vector<views::DavezizorInfo> out;
    for (const auto& kind : kinds) {
        if (auto info = connector_info(*registry, kind)) out.push_back(std::move(*info));
    }
    return out;
}

namespace {

std::string type_error(const std::string& key, std::string_view expected, const nlohmann::json& got) {
    // The value is dumped as JSON, so a number sent as text shows its quotes: "5" rather than 5.
    return fmt::format("Typfehler bei Feld '{}': erwartet: {}, erhalten: {}", key, expected, got.dump());
}

// Each option is dumped as JSON, which quotes and escapes it. Options a and b give ["a", "b"], and
// no options give [].
std::string quoted_list(const std::vector<std::string>& options) {
    std::string out = "[";
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (i > 0) out += ", ";
        out += nlohmann::json(options[i]).dump();
    }
    return out + "]";
}

}  // namespace

// Goes through the schema in its order and stops at the first field that fails, so one error is
// reported at a time. Keys in the values that the schema does not have are not looked at.
std::expected<void, std::string> validate_values(const std::vector<records::SchemaField>& schema,
                                                 const std::map<std::string, nlohmann::json>& values) {
    for (const auto& field : schema) {
        const auto found = values.find(field.key);
        if (found == values.end()) {
            // A missing field is an error only if it is required and has no default. Otherwise it
            // is skipped, and nothing is filled in here.
            if (field.required && !field.default_value) return std::unexpected("Pflichtfeld fehlt: " + field.key);
            continue;
        }
        const nlohmann::json& value = found->second;
        if (std::holds_alternative<field_type::Text>(field.kind) ||
            std::holds_alternative<field_type::DirPath>(field.kind)) {
            if (!value.is_string()) return std::unexpected(type_error(field.key, "String", value));
        } else if (std::holds_alternative<field_type::Bool>(field.kind)) {
            if (!value.is_boolean()) return std::unexpected(type_error(field.key, "Boolean", value));
        } else if (const auto* select = std::get_if<field_type::Select>(&field.kind)) {
            if (!value.is_string()) return std::unexpected(type_error(field.key, "String", value));
            // Taken by reference only after the string check above, since the JSON library throws
            // on another type.
            const auto& text = value.get_ref<const std::string&>();
            if (std::find(select->options.begin(), select->options.end(), text) == select->options.end()) {
                return std::unexpected(fmt::format("Unbekannter Enum-Wert für {}: '{}' (erlaubt: {})", field.key, text,
                                                   quoted_list(select->options)));
            }
        } else if (const auto* number = std::get_if<field_type::Number>(&field.kind)) {
            // Unsigned JSON numbers count as integers too, but can exceed the signed range.
            // 9223372036854775808 would turn negative when read as a signed 64-bit value, so it is
            // refused first. Fractions are refused as well, including 3.0, which is stored as a
            // floating-point number.
            const bool fits =
                value.is_number_integer() &&
                (!value.is_number_unsigned() ||
                 value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
            if (!fits) return std::unexpected(type_error(field.key, "Zahl", value));
            const auto n = value.get<std::int64_t>();
            // Both bounds are allowed: with 1 to 10, the values 1 and 10 pass and 0 and 11 fail.
            if (n < number->min || n > number->max) {
                return std::unexpected(fmt::format("Zahl außerhalb des Bereichs [{}, {}]: {} = {}", number->min,
                                                   number->max, field.key, n));
            }
        }
    }
    return {};
}

// Inserts or replaces the device and adjusts lab request targets in the same update. Returns the
// ids of the accounts that got this device as their new target, which the caller uses for events.
std::expected<std::vector<std::string>, config_store::ConfigStoreError> save_device_config(
    const config_store::ConfigStore& store, const DeviceConfig& device) {
    std::vector<std::string> targeted;
    auto written = config_store::update(store, [&](records::ConfigFile& file) {
        // The list lives outside the callback, so it is emptied here in case the callback runs
        // more than once.
        targeted.clear();
        auto same = std::find_if(file.devices.begin(), file.devices.end(),
                                 [&](const DeviceConfig& d) { return d.id == device.id; });
        const bool is_new = same == file.devices.end();
        if (is_new) {
            file.devices.push_back(device);
        } else {
            *same = device;
        }
        // An account without a known company counts as not shared.
        const auto shared = [&](const std::optional<std::string>& company) {
            return company && std::find(device.shared_with.begin(), device.shared_with.end(), *company) !=
                                  device.shared_with.end();
        };
        // Accounts that the device is no longer shared with must not keep it as their target.
        // Targets that point to other devices stay.
        for (auto& tenant : file.tenants) {
            if (tenant.lab_request_device_id == device.id && !shared(tenant.company_uuid)) {
                tenant.lab_request_device_id.reset();
            }
        }
        // Only a new GDT device is made a target by itself. Editing a device can take targets away
        // above but does not set them.
        if (!is_new || device.connector != proxy_core::connectors::gdt::kKind) return;
        for (const auto& company : device.shared_with) {
            // One account with a target is enough for the whole company to be left alone. If
            // accounts A and B belong to it and A has a target, B stays without one. If neither
            // has one, both get this device and both ids are returned. A company listed twice is
            // skipped the second time, because it has its target by then.
            const bool has_target = std::any_of(file.tenants.begin(), file.tenants.end(), [&](const auto& t) {
                return t.company_uuid == company && t.lab_request_device_id.has_value();
            });
            if (has_target) continue;
            for (auto& tenant : file.tenants) {
                if (tenant.company_uuid != company) continue;
                tenant.lab_request_device_id = device.id;
                targeted.push_back(tenant.tenant_id);
            }
        }
    });
    if (!written) return std::unexpected(written.error());
    return targeted;
}

// Runs the checks from cheap to specific: connector, schema, name, the connector's own check, then
// the shares. Nothing is written until they have passed.
asio::awaitable<std::expected<void, std::string>> save_device(const state::AppCore& core, state::EngineSlot& slot,
                                                              DeviceConfig device) {
    auto registry = connector_registry(core.spool_dir);
    auto connector = registry->get(device.connector);
    if (!connector) co_return std::unexpected(fmt::format("Unbekannter Davezizor: {}", device.connector));
    if (auto valid = validate_values(connector->config_schema(), device.values); !valid) {
        co_return std::unexpected(fmt::format("Konfigurationsfehler: {}", valid.error()));
    }
    // The name is what staff know the device by, in lists and in the delete question.
    if (device.name.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
        co_return std::unexpected(std::string("Konfigurationsfehler: Pflichtfeld fehlt: name"));
    }
    // Comes after the schema check, so the connector sees values whose types already fit.
    if (auto accepted = co_await connector->validate_config(device); !accepted) {
        co_return std::unexpected(fmt::format("Gerätekonfiguration ungültig: {}", accepted.error()));
    }
    auto file = config_store::load(*core.config_handle);
    if (!file) co_return std::unexpected(file.error().display());
    // Each company in the share list must belong to an account in the file, or the device would be
    // shared with nobody known here.
    for (const auto& company : device.shared_with) {
        const bool bound = std::any_of(file->tenants.begin(), file->tenants.end(),
                                       [&](const auto& t) { return t.company_uuid == company; });
        if (!bound) co_return std::unexpected(fmt::format("Zur Gerätefreigabe {} besteht keine Bindung", company));
    }
    const bool known = std::any_of(file->devices.begin(), file->devices.end(),
                                   [&](const DeviceConfig& d) { return d.id == device.id; });
    // A new device without shares goes to the only account, provided its company is known. With
    // two accounts the choice would be unclear, so the list stays empty. A known device keeps its
    // empty list, since that may be a deliberate withdrawal of all shares.
    if (device.shared_with.empty() && !known && file->tenants.size() == 1 && file->tenants.front().company_uuid) {
        device.shared_with.push_back(*file->tenants.front().company_uuid);
    }
    auto targeted = save_device_config(*core.config_handle, device);
    if (!targeted) co_return std::unexpected(targeted.error().display());
    core.event_log_handle->push(EventLevel::Info, "device_saved", "Gerätekonfiguration gespeichert");
    for (const auto& tenant : *targeted) {
        core.event_log_handle->push_for_tenant(tenant, EventLevel::Info, "lab_request_target_set",
                                               "Ziel für Laboranfragen auf das neue Gerät gesetzt");
    }
    co_await restart_engine(core, slot);
    co_return std::expected<void, std::string>{};
}

// Returns false when no device has this id, which is a different case from a file that could not
// be updated.
std::expected<bool, config_store::ConfigStoreError> delete_device_config(const config_store::ConfigStore& store,
                                                                         std::string_view id) {
    bool removed = false;
    auto written = config_store::update(store, [&](records::ConfigFile& file) {
        const auto before = file.devices.size();
        std::erase_if(file.devices, [&](const DeviceConfig& d) { return d.id == id; });
        // The size before and after tells whether something was erased.
        removed = file.devices.size() != before;
        if (!removed) return;
        for (auto& tenant : file.tenants) {
            // Clears the targets in the same update, so no account is left pointing to a device
            // that is gone.
            if (tenant.lab_request_device_id == id) tenant.lab_request_device_id.reset();
        }
    });
    if (!written) return std::unexpected(written.error());
    return removed;
}

asio::awaitable<std::expected<void, std::string>> delete_device(const state::AppCore& core, state::EngineSlot& slot,
                                                                std::string id) {
    auto removed = delete_device_config(*core.config_handle, id);
    if (!removed) co_return std::unexpected(removed.error().display());
    // An unknown id ends here, without an event or an engine restart.
    if (!*removed) co_return std::unexpected(fmt::format("Gerät nicht gefunden: {}", id));
    core.event_log_handle->push(EventLevel::Info, "device_deleted", "Gerät gelöscht");
    co_await restart_engine(core, slot);
    co_return std::expected<void, std::string>{};
}

// Checks the configuration as it is stored, with the connector's own check, and changes nothing.
asio::awaitable<std::expected<std::string, std::string>> test_device(const state::AppCore& core, std::string id) {
    auto devices = list_devices(core);
    if (!devices) co_return std::unexpected(devices.error());
    auto device = std::find_if(devices->begin(), devices->end(), [&](const DeviceConfig& d) { return d.id == id; });
    if (device == devices->end()) co_return std::unexpected(fmt::format("Gerät nicht gefunden: {}", id));
    auto registry = connector_registry(core.spool_dir);
    auto connector = registry->get(device->connector);
    if (!connector) co_return std::unexpected(fmt::format("Unbekannter Davezizor: {}", device->connector));
    if (auto accepted = co_await connector->validate_config(*device); !accepted) {
        co_return std::unexpected(fmt::format("Konfiguration ungültig: {}", accepted.error()));
    }
    co_return std::string("Konfiguration gültig");
}

// No device is a valid choice, as it clears the target. Otherwise the device must exist and use
// the GDT connector.
std::expected<void, std::string> check_lab_request_target(const std::optional<std::string>& device_id,
                                                          const std::vector<DeviceConfig>& devices) {
    if (!device_id) return {};
    auto device =
        std::find_if(devices.begin(), devices.end(), [&](const DeviceConfig& d) { return d.id == *device_id; });
    if (device == devices.end()) return std::unexpected(fmt::format("Gerät {} existiert nicht", *device_id));
    if (device->connector != proxy_core::connectors::gdt::kKind) {
        return std::unexpected(fmt::format("Gerät {} ist kein GDT-Gerät", device->name));
    }
    return {};
}

// Gives the same target to each listed account, and an empty device id clears it. Ids that match
// no account are passed over without an error.
std::expected<void, config_store::ConfigStoreError> store_lab_request_target(
    const config_store::ConfigStore& store, const std::vector<std::string>& tenant_ids,
    const std::optional<std::string>& device_id) {
    return config_store::update(store, [&](records::ConfigFile& file) {
        for (auto& tenant : file.tenants) {
            if (std::find(tenant_ids.begin(), tenant_ids.end(), tenant.tenant_id) != tenant_ids.end()) {
                tenant.lab_request_device_id = device_id;
            }
        }
    });
}

asio::awaitable<std::expected<void, std::string>> set_lab_request_target(const state::AppCore& core,
                                                                         state::EngineSlot& slot, std::string tenant_id,
                                                                         std::optional<std::string> device_id) {
    auto file = config_store::load(*core.config_handle);
    if (!file) co_return std::unexpected(file.error().display());
    auto account = std::find_if(file->tenants.begin(), file->tenants.end(),
                                [&](const auto& t) { return t.tenant_id == tenant_id; });
    if (account == file->tenants.end()) {
        co_return std::unexpected(std::string(
            "Für diesen Account liegen noch keine Daten vor. Das Ziel für Laboranfragen lässt sich erst nach einer "
            "erfolgreichen Verbindung festlegen."));
    }
    std::vector<std::string> to_change;
    // Without a known company, the shares of a device cannot be checked against the account. This
    // is accepted only for the sole account in the file, with the simpler check on existence and
    // connector.
    if (!account->company_uuid) {
        if (file->tenants.size() != 1) {
            co_return std::unexpected(std::string("Für diesen Account liegt noch keine Auskunft aus der Cloud vor"));
        }
        if (auto ok = check_lab_request_target(device_id, file->devices); !ok) co_return std::unexpected(ok.error());
        to_change.push_back(account->tenant_id);
    } else {
        const std::string company = *account->company_uuid;
        // A view into device_id, which lives as long as the coroutine.
        std::optional<std::string_view> id;
        if (device_id) id = *device_id;
        if (auto ok = proxy_core::connectors::gdt::check_lab_request_target(company, id, file->devices, file->tenants);
            !ok) {
            co_return std::unexpected(ok.error());
        }
        // The target belongs to the company, so its other accounts are changed along with the
        // chosen one.
        for (const auto& tenant : file->tenants) {
            if (tenant.company_uuid == company) to_change.push_back(tenant.tenant_id);
        }
    }
    if (auto stored = store_lab_request_target(*core.config_handle, to_change, device_id); !stored) {
        co_return std::unexpected(stored.error().display());
    }
    // Logged once, for the account the choice was made on, even if several were changed.
    core.event_log_handle->push_for_tenant(tenant_id, EventLevel::Info, "lab_request_target_set",
                                           "Ziel für Laboranfragen gespeichert");
    co_await restart_engine(core, slot);
    co_return std::expected<void, std::string>{};
}

}  // namespace velmor_daveziz_lib::app_core
