// What one diagnostics export is made from: the record the application core fills before it calls
// the bundle writer, and the helper that turns the configuration store's answer into its `config`.
//
// Contract:
//   * The writer reads only what this record names: the three paths (log files, spool listing,
//     queue counters) and the values it carries. It keeps no reference to it after the call.
//   * `config` holds either the devices (each with its connector's settings schema, or none when no
//     connector of its kind is registered) and the settings, or the configuration error's display
//     text. An unreadable configuration never fails an export: the bundle records it.
//   * Nothing in here may carry a token, a key or a device's `shared_with`: the writer copies only
//     the device settings a schema declares.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/event_log/entry.hpp"
#include "proxy_core/platform/system_info.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/records/schema.hpp"

namespace proxy_core::bundle {

// The platform name the bundle reports: the running platform's.
inline constexpr std::string_view kBundleOs = "linux";

struct BindingSummary {
    std::string tenant_id;
    bool connected = false;
    std::optional<std::string> last_exit;  // "revoked", "reonboarding_required" or none
    friend bool operator==(const BindingSummary&, const BindingSummary&) = default;
};

using Schema = std::vector<records::SchemaField>;

struct DeviceSnapshot {
    records::DeviceConfig device;
    std::optional<Schema> schema;  // none: no connector of the device's kind is registered
    friend bool operator==(const DeviceSnapshot&, const DeviceSnapshot&) = default;
};

struct ConfigSnapshot {
    std::vector<DeviceSnapshot> devices;  // in stored order
    records::AppSettings settings;
    friend bool operator==(const ConfigSnapshot&, const ConfigSnapshot&) = default;
};

// The snapshot, or the configuration error's display text.
using ConfigOutcome = std::expected<ConfigSnapshot, std::string>;

struct DebugBundleInput {
    std::filesystem::path logs_dir;
    std::filesystem::path spool_dir;
    std::filesystem::path queue_path;
    std::string app_version;
    std::string os{kBundleOs};
    std::string arch{platform::build_architecture()};
    std::vector<BindingSummary> bindings;
    std::vector<std::pair<std::string, std::string>> env;  // name, value; in the order gathered
    std::vector<event_log::EventEntry> events;             // oldest first
    std::optional<std::string> last_exit;
    ConfigOutcome config = ConfigSnapshot{};
    std::uint64_t started_at_unix = 0;
    bool paired = false;
    bool engine_running = false;
};

// The settings schema registered for a connector kind, or none.
using SchemaLookup = std::function<std::optional<Schema>(std::string_view kind)>;

// Reads devices and settings without the accounts and pairs every device, in stored order, with
// the schema `lookup` gives for its connector kind. A failed read gives its display text.
ConfigOutcome gather_config(const config_store::ConfigStore& store, const SchemaLookup& lookup);

}  // namespace proxy_core::bundle
