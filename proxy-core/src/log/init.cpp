/*
 * Assembles the logger from the environment and a log directory, and installs it for the whole
 * process. The console output is there in every case, the file output only if its writer opens; a
 * failure there isn't fatal but comes back as a warning text for the caller to show. init_logging
 * may run only once per process, because install aborts on a second call.
 */
#include "proxy_core/log/init.hpp"

#include <cstdlib>

#include "proxy_core/log/console.hpp"
#include "proxy_core/log/file_writer.hpp"

namespace proxy_core::log {

namespace {
std::optional<std::string> read_variable(const char* name) {
    const char* value = std::getenv(name);
    // Keeps an unset variable apart from one that is set but empty.
    return value ? std::optional<std::string>(value) : std::nullopt;
}
}  // namespace

LoggingEnvironment LoggingEnvironment::current() { return {read_variable(kFilterVariable), read_variable("NO_COLOR")}; }

LoggingSetup build_logging(const std::filesystem::path& log_dir, const LoggingEnvironment& environment,
                           const util::Clock& clock, std::FILE* console, const Notice& notice) {
    Filter filter = Filter::parse(environment.filter, notice);
    std::vector<std::shared_ptr<Layer>> outputs;
    outputs.push_back(std::make_shared<ConsoleLayer>(colours_wanted(environment.no_color), console));
    std::optional<std::string> warning;
    FileWriterOptions options;
    options.notice = notice;
    if (auto writer = FileWriter::open(log_dir, clock, std::move(options))) {
        outputs.push_back(std::make_shared<FileLayer>(std::move(*writer)));
    } else {
        warning = writer.error().display();
    }
    return {std::make_unique<Logger>(std::move(filter), std::move(outputs), clock), std::move(warning)};
}

std::optional<std::string> init_logging(const std::filesystem::path& log_dir) {
    LoggingSetup setup = build_logging(log_dir, LoggingEnvironment::current());
    install(std::move(setup.logger));
    return setup.warning;
}

void set_error_report_layer(std::shared_ptr<Layer> layer) {
    // Before a logger is installed the layer is simply dropped, so this call has to come after
    // init_logging.
    if (Logger* logger = default_logger()) logger->set_error_report_layer(std::move(layer));
}

}  // namespace proxy_core::log
