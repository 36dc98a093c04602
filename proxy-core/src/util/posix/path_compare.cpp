/*
 * Compares two path components exactly, letter case included, without touching the disk.
 */
#include "util/path_compare.hpp"

namespace proxy_core::util::detail {

bool same_path_name(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

}  // namespace proxy_core::util::detail
