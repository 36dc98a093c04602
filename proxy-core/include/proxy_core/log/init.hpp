// Setting up the process's logging: the filter from VELMOR_LOG, the console output (colours unless
// NO_COLOR says otherwise), the daily files in the log directory and a slot for the error-report
// layer, installed once as the process-wide logger.
//
// There is no reconfiguration. The writer thread lives until the process ends; before a normal
// exit, a restart or the hand-off to the installer the program calls log::flush() (log.hpp) so that
// the lines still queued are written.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "proxy_core/log/filter.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/util/clock.hpp"

namespace proxy_core::log {

// The environment the set-up reads: the values of VELMOR_LOG and NO_COLOR, none when unset.
struct LoggingEnvironment {
    std::optional<std::string> filter;
    std::optional<std::string> no_color;

    static LoggingEnvironment current();
};

struct LoggingSetup {
    std::unique_ptr<Logger> logger;
    // "Logverzeichnis konnte nicht angelegt werden: {}" or "Logdatei konnte nicht geöffnet werden:
    // {}" when the files cannot be used (the logger then has console and error-report layer alone).
    std::optional<std::string> warning;
};

// Builds the logger without installing it: console lines go to `console`, notices of the facility
// itself to `notice`.
LoggingSetup build_logging(const std::filesystem::path& log_dir, const LoggingEnvironment& environment,
                           const util::Clock& clock = util::system_clock(), std::FILE* console = stdout,
                           const Notice& notice = notice_to_stderr);

// Builds the logger from the process's environment and installs it; gives the warning of
// build_logging. A second call aborts.
std::optional<std::string> init_logging(const std::filesystem::path& log_dir);

// Plugs the error-report client into the process-wide logger (nothing when none is installed).
void set_error_report_layer(std::shared_ptr<Layer> layer);

}  // namespace proxy_core::log
