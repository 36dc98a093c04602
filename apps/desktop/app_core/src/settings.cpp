/*
 * Reads and changes single fields of the AppSettings kept in the config store. The getters name a
 * field by member pointer and share read_setting, which turns a store error into display text. The
 * AppCore setters pass a small lambda to store_and_record, which writes it through
 * config_store::update and pushes an event only when the write succeeded; those with a limited
 * range of values check it first. store_poll_interval takes the bare store instead, so it has no
 * event log to write to and keeps the store's typed error.
 */
#include "velmor_daveziz_lib/app_core/settings.hpp"

#include <fmt/format.h>

#include <functional>

namespace velmor_daveziz_lib::app_core {

namespace config_store = proxy_core::config_store;
using proxy_core::event_log::EventLevel;
using proxy_core::records::AppSettings;

namespace {

// T is deduced from the member pointer, so &AppSettings::auto_update yields a bool result and
// &AppSettings::update_channel a string. The value is copied out of the loaded settings.
template <class T>
std::expected<T, std::string> read_setting(const state::AppCore& core, T AppSettings::*field) {
    auto loaded = config_store::load_without_tenants_cached(*core.config_handle);
    if (!loaded) return std::unexpected(loaded.error().display());
    return loaded->second.*field;
}

std::expected<void, config_store::ConfigStoreError> change_settings(const config_store::ConfigStore& store,
                                                                    const std::function<void(AppSettings&)>& change) {
    // Only file.settings is handed on, so a change cannot reach the rest of the config file. The
    // lambda holds `change` by reference and must run before this function returns.
    return config_store::update(store, [&](proxy_core::records::ConfigFile& file) { change(file.settings); });
}

// Store, then record the activity once the write lock is released.
std::expected<void, std::string> store_and_record(const state::AppCore& core,
                                                  const std::function<void(AppSettings&)>& change,
                                                  std::string_view code, std::string message) {
    // Returning here on failure keeps the event log from reporting a change that was not stored.
    if (auto stored = change_settings(*core.config_handle, change); !stored) {
        return std::unexpected(stored.error().display());
    }
    core.event_log_handle->push(EventLevel::Info, code, std::move(message));
    return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> poll_interval_seconds(const state::AppCore& core) {
    return read_setting(core, &AppSettings::abruf_sekunden);
}
std::expected<std::uint64_t, std::string> retention_hours(const state::AppCore& core) {
    return read_setting(core, &AppSettings::karenz_stunden);
}
std::expected<std::uint64_t, std::string> result_retention_days(const state::AppCore& core) {
    return read_setting(core, &AppSettings::ergebnis_tage);
}
std::expected<std::string, std::string> update_channel(const state::AppCore& core) {
    return read_setting(core, &AppSettings::update_channel);
}
std::expected<bool, std::string> auto_update(const state::AppCore& core) {
    return read_setting(core, &AppSettings::auto_update);
}

std::expected<void, std::string> set_retention_hours(const state::AppCore& core, std::uint64_t hours) {
    // Both bounds are allowed: 1 and 168 pass, 0 and 169 are refused before the store or the event
    // log is touched.
    if (hours < 1 || hours > 168) {
        return std::unexpected(
            fmt::format("Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: {})", hours));
    }
    return store_and_record(
        core, [hours](AppSettings& s) { s.karenz_stunden = hours; }, "retention_hours_changed",
        fmt::format("Aufbewahrungsdauer auf {} Stunden gesetzt", hours));
}

std::expected<void, std::string> set_result_retention_days(const state::AppCore& core, std::uint64_t days) {
    if (days < 1 || days > 3650) {
        return std::unexpected(fmt::format(
            "Aufbewahrungsdauer der Ergebnisse muss zwischen 1 und 3650 Tagen liegen (angegeben: {})", days));
    }
    return store_and_record(
        core, [days](AppSettings& s) { s.ergebnis_tage = days; }, "result_retention_days_changed",
        fmt::format("Aufbewahrungsdauer der Ergebnisse auf {} Tage gesetzt", days));
}

std::expected<void, std::string> set_update_channel(const state::AppCore& core, const std::string& channel) {
    // The match is exact and case-sensitive, so "Beta" and an empty string are refused.
    if (channel != "stable" && channel != "beta") {
        return std::unexpected(fmt::format("Unbekannter Update-Kanal: {} (erlaubt sind stable und beta)", channel));
    }
    // Capturing channel by reference relies on the update finishing before store_and_record
    // returns; a deferred change would need its own copy.
    return store_and_record(
        core, [&channel](AppSettings& s) { s.update_channel = channel; }, "update_channel_changed",
        fmt::format("Update-Kanal auf {} gesetzt", channel));
}

std::expected<void, std::string> set_auto_update(const state::AppCore& core, bool enabled) {
    return store_and_record(
        core, [enabled](AppSettings& s) { s.auto_update = enabled; }, "auto_update_changed",
        enabled ? "Automatische Updates aktiviert" : "Automatische Updates deaktiviert");
}

std::expected<void, config_store::ConfigStoreError> store_poll_interval(const config_store::ConfigStore& store,
                                                                        std::uint64_t seconds) {
    return change_settings(store, [seconds](AppSettings& s) { s.abruf_sekunden = seconds; });
}

}  // namespace velmor_daveziz_lib::app_core
