// The result commands: rows, detail, discard, re-sending, manual assignment and customer search.
#include "not_yet.hpp"

namespace velmor_daveziz_lib::commands {

void add_result_commands(std::vector<Command>& table) {
    table.push_back(not_yet_sync("open_result_folder", {{"resultId", ArgType::Text}}));
    table.push_back(not_yet_sync("get_result_detail", {{"resultId", ArgType::Text}}));
    table.push_back(not_yet_sync("discard_result", {{"resultId", ArgType::Text}}));
    table.push_back(not_yet_sync("list_results", {{"limit", ArgType::U32}}));
    table.push_back(not_yet_async("retry_result_attachments", {{"resultId", ArgType::Text}}));
}

}  // namespace velmor_daveziz_lib::commands
