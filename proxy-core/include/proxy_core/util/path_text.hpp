// The one way between paths and texts: every text the program shows, logs, stores or sends for a
// path is its UTF-8 form, and every text that names a file (a setting, a name from a device or the
// cloud) is read as UTF-8.
//
// Where the file system's names are bytes (Linux), both ways copy the bytes unchanged, so a name
// that is not UTF-8 still finds its file; texts that must be valid repair it where they are made
// (json::to_valid_utf8). Where the native form is wide (Windows), both ways convert between UTF-8
// and it; `native()`, `c_str()` and `string()` there give wide or code-page texts and are not a
// path's text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace proxy_core::util {

// Neither way throws: on Windows, bytes that are not UTF-8 (and UTF-16 halves without their pair)
// become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

#ifdef _WIN32
// The same conversion for texts of the Windows API that are not paths (registry values, secrets,
// the system's messages): UTF-8 to UTF-16 and back, with U+FFFD as above.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view wide);
#endif

// The characters that end a folder's name in a path text of this system: "/" on Linux, where "\"
// is part of a name; "/" and "\" on Windows. A file's name is what follows the last of them.
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "/\\";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

}  // namespace proxy_core::util
