#pragma once

#include <filesystem>

namespace proxy_core::util::detail {

// Whether two components of a path name the same entry: letter case ignored where the system
// ignores it (Windows), compared exactly elsewhere.
bool same_path_name(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace proxy_core::util::detail
