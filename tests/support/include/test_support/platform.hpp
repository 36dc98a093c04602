// What tests need of the system they run on, in one form for Linux and Windows.
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <cstdlib>
#include <ctime>
#endif

namespace test_support {

// A symbolic link at `link` to `target` (a file's or a folder's). The C++ library of mingw-w64 has
// no std::filesystem::create_symlink; Windows makes links for users with developer mode, and under
// Wine always. Throws std::filesystem::filesystem_error when the system refuses.
void create_symlink(const std::filesystem::path& target, const std::filesystem::path& link);
void create_directory_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// Whether symbolic links can be made here (not under Wine 8); tests that need one skip otherwise,
// with kNoLinksReason.
bool symlinks_supported();
inline constexpr const char* kNoLinksReason =
    "this system makes no symbolic links (Wine 8: CreateSymbolicLinkW reports success and makes nothing)";

// Whether the file system keeps POSIX mode bits (Windows keeps access lists and a read-only
// attribute instead; std::filesystem reports made-up bits there).
#ifdef _WIN32
inline constexpr bool kModeBits = false;
#else
inline constexpr bool kModeBits = true;
#endif

// Whether the test runs under Wine rather than Windows itself (its ntdll exports wine_get_version).
// Only for tests of what Wine does not offer (creation times of their own), which skip there.
bool running_under_wine();

// A path's text for libraries that take UTF-8 file names on every system (SQLite, libzip).
inline std::string utf8(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

// The file: address the platform layer makes of a plain path (ASCII, nothing to escape): on Linux
// "file://" and the path, on Windows "file:///" and the path with forward slashes.
inline std::string file_address(const std::filesystem::path& p) {
#ifdef _WIN32
    std::string text = utf8(p);
    for (char& c : text) c = c == '\\' ? '/' : c;
    return "file:///" + text;
#else
    return "file://" + utf8(p);
#endif
}

}  // namespace test_support

#ifdef _WIN32
// The POSIX calls for the environment and the local time that tests use, in the C runtime's form.
inline int setenv(const char* name, const char* value, int /*overwrite*/) { return ::_putenv_s(name, value); }
inline int unsetenv(const char* name) { return ::_putenv_s(name, ""); }
inline std::tm* localtime_r(const std::time_t* t, std::tm* out) { return ::localtime_s(out, t) == 0 ? out : nullptr; }
#endif
