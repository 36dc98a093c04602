/*
 * Tracks whether the configuration file can be read and turns read errors into what the user sees.
 * Read outcomes pass through one shared tracker, which decides whether a failure or a recovery is
 * logged. Pairing is refused while the file cannot be loaded.
 */
#include "velmor_daveziz_lib/app_core/config_problem.hpp"

#include <fmt/format.h>

#include "proxy_core/log/log.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"

namespace velmor_daveziz_lib::app_core {

namespace config_store = proxy_core::config_store;

// Returns true only when a successful read is reported by the tracker as a recovery. Failures and
// ordinary successes give false, as does a core without a tracker.
bool note_config_read(const state::AppCore& core, const std::expected<void, config_store::ConfigStoreError>& outcome) {
    if (!core.config_reads) return false;
    if (!outcome) {
        if (core.config_reads->failed(outcome.error())) {
            VELMOR_LOG_WARN(
                kTarget, fmt::format("Konfigurationsdatei kann nicht gelesen werden: {}", outcome.error().display()));
        }
        return false;
    }
    if (!core.config_reads->read()) return false;
    VELMOR_LOG_INFO(kTarget, "Konfigurationsdatei ist wieder lesbar");
    return true;
}

views::ConfigProblem config_problem_of(const config_store::ConfigStoreError& error) {
    // Key and crypto errors count as a key problem, any other kind as a file problem.
    const bool key =
        error.kind() == config_store::ConfigStoreError::Key || error.kind() == config_store::ConfigStoreError::Crypto;
    return {.kind = std::string(key ? views::kConfigProblemKey : views::kConfigProblemFile), .cause = error.display()};
}

// An empty return means pairing may begin.
std::optional<std::string> pairing_refusal(const state::AppCore& core) {
    auto file = config_store::load_cached(*core.config_handle);
    if (file) {
        (void)note_config_read(core, {});
        return std::nullopt;
    }
    (void)note_config_read(core, std::unexpected(file.error()));
    return fmt::format(
        "Die vorhandene Konfiguration kann nicht gelesen werden ({}). Eine neue Verbindung ließe sich nicht speichern "
        "und wird deshalb nicht begonnen. Bitte den Schlüsselbund wiederherstellen oder Velmor Daveziz zurücksetzen.",
        file.error().display());
}

}  // namespace velmor_daveziz_lib::app_core
