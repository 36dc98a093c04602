// Diagnostics and information: the export, the overview counters, error-report consent.
#include "not_yet.hpp"

namespace velmor_daveziz_lib::commands {

void add_diagnostics_commands(std::vector<Command>& table) {
    table.push_back(not_yet_async("export_debug_bundle", {{"dest", ArgType::Text}}));
    table.push_back(not_yet_async("get_overview_counters", {}));
    table.push_back(not_yet_async("get_error_reporting_config", {}));
    table.push_back(not_yet_async("set_error_reporting", {{"enabled", ArgType::Bool}}));
    table.push_back(not_yet_async("get_error_reporting", {}));
}

}  // namespace velmor_daveziz_lib::commands
