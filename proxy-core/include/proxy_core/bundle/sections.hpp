// The five JSON sections of the diagnostics bundle: "events.json" (the activity log), "system.json"
// (version, platform, pairing and engine state, environment overrides, settings), "devices.json"
// (devices reduced to the settings their connector declares), "queue.json" (counters of the queue
// database) and "spool.json" (names, sizes and times of the spool files, never their contents).
//
// Contract:
//   * Every section is UTF-8 in the two-space pretty layout, without a line feed after the last
//     bracket. Sections built as generic values (system, devices, queue, every error object) list
//     the keys of every object in ascending byte order; events and spool keep their records' order.
//   * A section that cannot be gathered adds a warning to the export's list and is written as the
//     error object {"error": text}; devices without a schema get `"schema": null` and a warning.
//     No builder ever fails the export.
//   * A section that cannot be serialised (a text that is not UTF-8) adds the warning
//     "{label} nicht serialisierbar: {text}" and becomes the error object with that text; when even
//     that fails it is empty.
//   * The queue database is opened read-only on a connection of its own: never created, never
//     migrated, safe while the engine writes. The spool walk takes no lock and follows no link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy_core/bundle/input.hpp"

namespace proxy_core::bundle {

using Warnings = std::vector<std::string>;

// Labels of the sections in the serialisation warning.
inline constexpr std::string_view kEventsLabel = "Ereignisprotokoll";
inline constexpr std::string_view kSystemLabel = "Systemangaben";
inline constexpr std::string_view kDevicesLabel = "Gerätekonfigurationen";
inline constexpr std::string_view kQueueLabel = "Zählwerte der Warteschlange";
inline constexpr std::string_view kSpoolLabel = "Spool-Dateiliste";

// {"error": text}.
nlohmann::json error_object(std::string_view text);

// The pretty bytes of a generic value (keys in byte order at every depth), by the rule above.
std::string to_pretty_json(const nlohmann::json& value, std::string_view label, Warnings& warnings);
// The same for a value built in record order.
std::string to_pretty_json(const nlohmann::ordered_json& value, std::string_view label, Warnings& warnings);

// "events.json": ts, level, code, message, tenant_id (null without account) per entry, all of them.
std::string events_json(const DebugBundleInput& input, Warnings& warnings);

// "system.json" as a generic value; `paired_note` with the reason when the configuration could not
// be read, else `settings`.
nlohmann::json system_info(const DebugBundleInput& input);
// One object per binding (connected, last_exit or null, tenant_id), in input order.
nlohmann::json bindings_json(const std::vector<BindingSummary>& bindings);

// "devices.json": one object per device, or the error object of an unreadable configuration.
nlohmann::json device_snapshot(const DebugBundleInput& input, Warnings& warnings);
// connector, id, name and either `values` (the stored values whose key the schema declares, in
// schema order, unchanged) or `schema` null.
nlohmann::json device_entry(const records::DeviceConfig& device, const std::optional<Schema>& schema);

// "queue.json": the counters of the database at `queue_path`, or the error object.
nlohmann::json queue_counters_json(const std::filesystem::path& queue_path, Warnings& warnings);

struct SpoolFileEntry {
    std::string relative_path;  // below the spool directory, with the platform's separator
    std::string name;
    std::uint64_t size_bytes = 0;
    std::optional<std::int64_t> mtime_unix;  // whole seconds, truncated toward zero
    friend bool operator==(const SpoolFileEntry&, const SpoolFileEntry&) = default;
};

// Appends every file below `dir` (depth first, in listing order) to `out`, paths relative to
// `root`. Links are neither listed nor followed; what cannot be listed or read is passed over.
void spool_listing(const std::filesystem::path& root, const std::filesystem::path& dir,
                   std::vector<SpoolFileEntry>& out);

// "spool.json": the listing of `spool_dir`, sorted by relative path in byte order; a warning when
// the directory is missing.
std::string spool_json(const std::filesystem::path& spool_dir, Warnings& warnings);

// A path as text in messages and listings: UTF-8, what is not replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace proxy_core::bundle
