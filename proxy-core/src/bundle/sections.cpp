// The JSON sections of the bundle. Every builder turns what it cannot gather into a warning and an
// error object, so that one broken part never costs the user the whole export.
#include "proxy_core/bundle/sections.hpp"

#include <fmt/format.h>

#include <exception>

#include "proxy_core/util/utf8.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/util/path_text.hpp"

namespace proxy_core::bundle {

namespace {

// nlohmann's dump refuses texts that are not UTF-8 (it throws); that refusal is the only way a
// section fails to serialise, and it must not escape the builder.
template <class Json>
std::string pretty(const Json& value, std::string_view label, Warnings& warnings) {
    // One string with invalid bytes makes dump throw for the whole value, so the section is then
    // replaced as a whole by an error object, and the label tells the reader of the warning which
    // one it was.
    try {
        return value.dump(2);
    } catch (const std::exception& e) {
        const std::string reason = e.what();
        warnings.push_back(fmt::format("{} nicht serialisierbar: {}", label, reason));
        // The error object passes through the same dump and could throw as well. In that case the
        // section becomes an empty string, and the caller still gets a result.
        try {
            return error_object(reason).dump(2);
        } catch (const std::exception&) {
            return {};
        }
    }
}

// Absent text becomes JSON null, so the key stays in the output and "no value" can be told from an
// empty string.
nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json();
}

// The placeholder takes the configuration error. The text is formatted through fmt::runtime, so a
// mistake in its braces would not stop the build but throw when the note is needed.
constexpr std::string_view kPairedNote =
    "Wert unzuverlässig — der Gerätespeicher ist nicht lesbar. `TokenStore::load()` liefert nur `Option` und "
    "meldet einen defekten Schlüsselbund nicht als Fehler, `paired: false` kann hier also auch "
    "\"Schlüsselbund kaputt\" bedeuten. Grund: {}";

}  // namespace

// Stands in for a section's normal content, so the file remains valid JSON and carries its own
// reason.
nlohmann::json error_object(std::string_view text) {
    nlohmann::json out = nlohmann::json::object();
    out["error"] = std::string(text);
    return out;
}

// The overloads differ in key order: nlohmann::json sorts its keys by name, ordered_json keeps
// them as inserted. Both share the same fallback.
std::string to_pretty_json(const nlohmann::json& value, std::string_view label, Warnings& warnings) {
    return pretty(value, label, warnings);
}

std::string to_pretty_json(const nlohmann::ordered_json& value, std::string_view label, Warnings& warnings) {
    return pretty(value, label, warnings);
}

// Events keep the order of the input. The ordered type makes each entry start with its time and
// level, where sorted keys would put the code first.
std::string events_json(const DebugBundleInput& input, Warnings& warnings) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : input.events) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["ts"] = e.ts;
        entry["level"] = std::string(event_log::to_wire(e.level));
        entry["code"] = e.code;
        entry["message"] = e.message;
        entry["tenant_id"] = e.tenant_id ? nlohmann::ordered_json(*e.tenant_id) : nlohmann::ordered_json();
        out.push_back(std::move(entry));
    }
    return to_pretty_json(out, kEventsLabel, warnings);
}

nlohmann::json bindings_json(const std::vector<BindingSummary>& bindings) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& b : bindings) {
        nlohmann::json entry = nlohmann::json::object();
        entry["connected"] = b.connected;
        entry["last_exit"] = optional_text(b.last_exit);
        entry["tenant_id"] = b.tenant_id;
        out.push_back(std::move(entry));
    }
    return out;
}

nlohmann::json system_info(const DebugBundleInput& input) {
    nlohmann::json out = nlohmann::json::object();
    out["app_version"] = input.app_version;
    out["arch"] = input.arch;
    out["bindings"] = bindings_json(input.bindings);
    out["engine_running"] = input.engine_running;
    nlohmann::json env = nlohmann::json::object();
    // If a name occurred twice, the later value would replace the earlier one.
    for (const auto& [name, value] : input.env) env[name] = value;
    out["env"] = std::move(env);
    out["last_exit"] = optional_text(input.last_exit);
    out["os"] = input.os;
    out["paired"] = input.paired;
    // Exactly one of the two keys is written: the settings, or a note that the paired value above
    // cannot be relied on because the configuration was unreadable.
    if (input.config) {
        out["settings"] = records::app_settings_to_value(input.config->settings);
    } else {
        out["paired_note"] = fmt::format(fmt::runtime(kPairedNote), input.config.error());
    }
    out["started_at_unix"] = input.started_at_unix;
    return out;
}

nlohmann::json device_entry(const records::DeviceConfig& device, const std::optional<Schema>& schema) {
    nlohmann::json out = nlohmann::json::object();
    out["connector"] = device.connector;
    out["id"] = device.id;
    out["name"] = device.name;
    if (schema) {
        // Only what the connector declares: anything else a device stores (stale keys, values
        // planted by hand) stays out of a bundle that leaves the practice.
        nlohmann::json values = nlohmann::json::object();
        // Driven by the schema, not by the stored values. With "host" and "port" declared and
        // "host" and "old" stored, only "host" is written: "old" is never looked up, and "port" is
        // left out instead of being set to null.
        for (const auto& field : *schema) {
            if (auto it = device.values.find(field.key); it != device.values.end()) values[field.key] = it->second;
        }
        out["values"] = std::move(values);
    } else {
        // The null marks a device whose values were withheld for want of a schema; a device with a
        // schema but no matching values has an empty "values" object instead.
        out["schema"] = nullptr;
    }
    return out;
}

// Gives an array of devices or, when the configuration could not be loaded, a single error object;
// readers of devices.json must expect both shapes.
nlohmann::json device_snapshot(const DebugBundleInput& input, Warnings& warnings) {
    if (!input.config) {
        warnings.push_back(fmt::format("Gerätekonfiguration nicht lesbar: {}", input.config.error()));
        return error_object(input.config.error());
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [device, schema] : input.config->devices) {
        // The device is still listed below with its id, name and connector; only its values are
        // missing.
        if (!schema) {
            warnings.push_back(fmt::format(
                "Gerät \"{}\" ({}): kein Schema für Davezizor \"{}\" gefunden, Konfigurationswerte fehlen in devices.json.",
                device.name, device.id, device.connector));
        }
        out.push_back(device_entry(device, schema));
    }
    return out;
}

nlohmann::json queue_counters_json(const std::filesystem::path& queue_path, Warnings& warnings) {
    auto counters = queue::Queue::counters(queue_path);
    if (!counters) {
        const std::string text = counters.error().display();
        warnings.push_back(fmt::format("Warteschlange nicht lesbar: {}", text));
        return error_object(text);
    }
    return queue::to_json(*counters);
}

// Text for showing and for JSON, where invalid bytes would make dump refuse the section. Use the
// original path, not this text, to open a file.
std::string display_path(const std::filesystem::path& path) { return util::to_valid_utf8(util::path_to_utf8(path)); }

}  // namespace proxy_core::bundle
