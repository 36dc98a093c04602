// Checks of the file names that the fsutil operations place into a folder.
#pragma once

#include <filesystem>

namespace proxy_core::fsutil::names {

// A name that stands for one entry of a folder: not empty, not "." or "..", no separator.
inline bool is_plain_file_name(const std::filesystem::path& name) {
    const auto& s = name.native();
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

}  // namespace proxy_core::fsutil::names
