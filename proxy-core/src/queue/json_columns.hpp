// Reading the JSON list columns of `results` as the queue needs them: a text that does not parse as
// the expected list counts as an empty list wherever the queue reads it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace proxy_core::queue::detail {

// attachments_json: a JSON array of path strings; anything else gives an empty list.
std::vector<std::filesystem::path> parse_path_list_or_empty(std::string_view text);

}  // namespace proxy_core::queue::detail
