/*
 * Turns JSON list columns into file paths, or into a yes or no on retryable entries, with
 * unparseable text treated as an empty list.
 */
#include "queue/json_columns.hpp"

#include "proxy_core/queue/queue.hpp"
#include "proxy_core/records/result.hpp"
#include "proxy_core/util/path_text.hpp"

namespace proxy_core::queue {

namespace detail {

std::vector<std::filesystem::path> parse_path_list_or_empty(std::string_view text) {
    std::vector<std::filesystem::path> paths;
    auto list = records::parse_string_list(text);
    if (!list) return paths;
    paths.reserve(list->size());
    for (const auto& p : *list) paths.push_back(util::path_from_utf8(p));
    return paths;
}

}  // namespace detail

// Absent or unparseable text gives false, as does an empty list; the first retryable entry settles
// the answer.
bool has_retryable_skipped_file(std::optional<std::string_view> skipped_files_json) {
    if (!skipped_files_json) return false;
    auto list = records::parse_skipped_files(*skipped_files_json);
    if (!list) return false;
    for (const auto& entry : *list) {
        if (entry.retryable) return true;
    }
    return false;
}

}  // namespace proxy_core::queue
