// Checks of the file names that the fsutil operations place into a folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace proxy_core::fsutil::names {

// A name that stands for one entry of a folder: not empty, not "." or "..", no separator and no
// NUL. On Windows "\" separates as well, and ":" would name a drive or a stream of another file.
inline bool is_plain_file_name(const std::filesystem::path& name) {
    using Char = std::filesystem::path::value_type;
    const std::basic_string_view<Char> s = name.native();
    constexpr Char dot = '.';
    if (s.empty() || s == std::basic_string_view<Char>(&dot, 1)) return false;
    if (s.size() == 2 && s[0] == dot && s[1] == dot) return false;
#ifdef _WIN32
    constexpr std::basic_string_view<Char> forbidden(L"/\\:\0", 4);
#else
    constexpr std::basic_string_view<Char> forbidden("/\0", 2);
#endif
    return s.find_first_of(forbidden) == std::basic_string_view<Char>::npos;
}

}  // namespace proxy_core::fsutil::names
