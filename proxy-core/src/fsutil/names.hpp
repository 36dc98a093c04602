// Checks of the file names that the fsutil operations place into a folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "proxy_core/fsutil/windows_names.hpp"
#include "proxy_core/util/path_text.hpp"

namespace proxy_core::fsutil::names {

// A name that stands for one entry of a folder: not empty, not "." or "..", no separator and no
// NUL. On Windows "\" separates as well, ":" would name a drive or a stream of another file, and a
// reserved device name or a name ending in a dot or a space would reach a device or another file.
inline bool is_plain_file_name(const std::filesystem::path& name) {
    using Char = std::filesystem::path::value_type;
    const std::basic_string_view<Char> s = name.native();
    constexpr Char dot = '.';
    if (s.empty() || s == std::basic_string_view<Char>(&dot, 1)) return false;
    if (s.size() == 2 && s[0] == dot && s[1] == dot) return false;
#ifdef _WIN32
    if (windows_name_refusal(util::path_to_utf8(name)) != WindowsNameRefusal::None) return false;
    constexpr std::basic_string_view<Char> forbidden(L"/\\:\0", 4);
#else
    constexpr std::basic_string_view<Char> forbidden("/\0", 2);
#endif
    return s.find_first_of(forbidden) == std::basic_string_view<Char>::npos;
}

}  // namespace proxy_core::fsutil::names
