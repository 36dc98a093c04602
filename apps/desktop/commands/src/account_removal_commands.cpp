// Logging an account out and resetting all local data, with their previews.
#include "not_yet.hpp"

namespace velmor_daveziz_lib::commands {

void add_account_removal_commands(std::vector<Command>& table) {
    table.push_back(not_yet_async("logout_account", {{"tenantId", ArgType::Text}}));
    table.push_back(not_yet_async("account_logout_preview", {{"tenantId", ArgType::Text}}));
    table.push_back(not_yet_async("reset_preview", {}));
    table.push_back(not_yet_async("reset_all_local_data", {}));
}

}  // namespace velmor_daveziz_lib::commands
