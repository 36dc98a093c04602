// What tests need of the system they run on, in one form for Linux and Windows.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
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

// A C stream on a path, and a path into and from the environment, each in the system's own form: on Windows
// the narrow calls take the ANSI code page, which misses a folder such as "Müller Praxis".
inline std::FILE* open_c_file(const std::filesystem::path& p, const char* mode) {
#ifdef _WIN32
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return ::_wfopen(p.c_str(), wide_mode.c_str());
#else
    return std::fopen(p.c_str(), mode);
#endif
}
inline void set_path_variable(const char* name, const std::filesystem::path& p) {
#ifdef _WIN32
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    ::_wputenv_s(wide_name.c_str(), p.c_str());
#else
    ::setenv(name, p.c_str(), 1);
#endif
}
inline std::optional<std::filesystem::path> path_variable(const char* name) {
#ifdef _WIN32
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = ::_wgetenv(wide_name.c_str());
#else
    const char* value = std::getenv(name);
#endif
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value);
}

// Whether the shell's file: address of `p` is Wine's own: Wine escapes a letter beyond ASCII by its
// byte in the ANSI code page ("M%FCller"), where Windows keeps the letter.
inline bool wine_escapes_letters_of(const std::filesystem::path& p) {
    if (!running_under_wine()) return false;
    for (const char c : utf8(p)) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

// The file: address the platform layer makes of a plain path (ASCII, nothing to escape but a
// space): on Linux "file://" and the path, on Windows "file:///" and the path with forward slashes
// and %20 for a space, as the shell writes it.
inline std::string file_address(const std::filesystem::path& p) {
#ifdef _WIN32
    std::string text;
    for (const char c : utf8(p))
        text += c == '\\' ? std::string("/") : c == ' ' ? std::string("%20") : std::string(1, c);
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
