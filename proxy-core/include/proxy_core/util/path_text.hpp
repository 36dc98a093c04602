// The one way between paths and texts: every text the program shows, logs, stores or sends for a
// path is its UTF-8 form, and every text that names a file (a setting, a name from a device or the
// cloud) is read as UTF-8.
//
// Where the file system's names are bytes (Linux), both ways copy the bytes unchanged, so a name
// that is not UTF-8 still finds its file; texts that must be valid repair it where they are made
// (util::to_valid_utf8). Where the native form is wide (Windows), both ways convert between UTF-8
// and it; `native()`, `c_str()` and `string()` there give wide or code-page texts and are not a
// path's text.
#pragma once

#include <filesystem>
#include <optional>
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

// Whether a path names its place without the working directory or a drive's current folder: "/x"
// on Linux; on Windows a drive with a separator (C:\x, c:/x), a share (\\server\share\x,
// //server/share/x), or either behind \\?\ (\\?\C:\x, \\?\UNC\server\share\x). Every check
// of "absolute" asks this: the standard library of mingw-w64 answers false for every share.
bool is_absolute_path(const std::filesystem::path& path);
// The Windows rule on a text, on every platform. C:x and \x depend on a current folder, and the
// device forms (\\.\COM1) name no folder: neither is absolute.
bool is_absolute_windows_path(std::string_view text);

// Whether `path` is `base` or lies below it. Both are full paths as the platform gives them for
// an opened file or folder (never as typed): compared component by component, on Windows without
// regard to letter case, as its file systems compare names.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);
// The part of `path` below `base` (empty when they are the same), by the same rule; none when
// `path` does not lie within `base`.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& base);

// The form of an absolute Windows path text for the Windows API when it is long: from
// kWindowsLongPath characters on, \\?\ is put before a drive path and \\?\UNC\ in place of a
// share's two separators, which lifts the limit of 260 characters. Behind that prefix Windows
// takes the text as it stands, so it is normalised here: backslashes only, no empty, "." or ".."
// steps. A text with the prefix already gets backslashes for its slashes (a path joined to such a
// folder, as "bilder/befund.pdf" of a device's reference); a shorter or relative one is returned
// unchanged. A pure function of the text, on every platform.
inline constexpr std::size_t kWindowsLongPath = 248;  // the folder limit: 260 less a 8.3 name
std::string windows_long_form(std::string_view text);
#ifdef _WIN32
std::wstring windows_long_form(std::wstring_view text);
#endif

// The characters that end a folder's name in a path text of this system: "/" on Linux, where "\"
// is part of a name; "/" and "\" on Windows. A file's name is what follows the last of them.
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "/\\";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

}  // namespace proxy_core::util
