/*
 * Turns the stored configuration into a snapshot that pairs each device with its schema, if one is
 * found; a failed load is passed on as display text.
 */
#include "proxy_core/bundle/input.hpp"

namespace proxy_core::bundle {

ConfigOutcome gather_config(const config_store::ConfigStore& store, const SchemaLookup& lookup) {
    auto loaded = config_store::load_without_tenants(store);
    if (!loaded) return std::unexpected(loaded.error().display());
    auto& [devices, settings] = *loaded;
    ConfigSnapshot snapshot;
    snapshot.settings = std::move(settings);
    snapshot.devices.reserve(devices.size());
    for (auto& device : devices) {
        // Looked up before the device is moved below; an unset lookup gives no schema.
        std::optional<Schema> schema = lookup ? lookup(device.connector) : std::nullopt;
        snapshot.devices.push_back(DeviceSnapshot{std::move(device), std::move(schema)});
    }
    return snapshot;
}

}  // namespace proxy_core::bundle
