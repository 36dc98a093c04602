#include "proxy_core/util/path_text.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "util/path_compare.hpp"

#ifdef _WIN32
#include "proxy_core/util/utf8.hpp"
#endif

namespace proxy_core::util {

#ifdef _WIN32

// The standard library converts between UTF-8 and the wide form with a converter that throws at
// the first malformed sequence; a name from a device or the cloud must never end the program, so
// both ways are made here, with U+FFFD for what cannot be converted.

std::string utf8_from_wide(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = static_cast<char16_t>(wide[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
            const char32_t low = static_cast<char16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // half of a pair, alone
        append_utf8(out, cp);
    }
    return out;
}

std::wstring wide_from_utf8(std::string_view text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        if (cp >= 0x10000) {
            wide.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            wide.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            wide.push_back(static_cast<wchar_t>(cp));
        }
    }
    return wide;
}

std::string path_to_utf8(const std::filesystem::path& path) { return utf8_from_wide(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(wide_from_utf8(text)); }

bool is_absolute_path(const std::filesystem::path& path) { return is_absolute_windows_path(path_to_utf8(path)); }

#else

bool is_absolute_path(const std::filesystem::path& path) { return path.is_absolute(); }

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

#endif

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "server\\share" at the start of `text`, each part not empty, the server no device name.
bool names_share(std::string_view text) {
    const std::size_t server_end = text.find_first_of("/\\");
    if (server_end == 0 || server_end == std::string_view::npos) return false;
    const std::string_view server = text.substr(0, server_end);
    if (server == "." || server == "?") return false;
    const std::string_view rest = text.substr(server_end + 1);
    return !rest.empty() && !is_separator(rest.front());
}

// The components of a path with the separators made alike and empty ones left out.
std::vector<std::filesystem::path> components(std::filesystem::path path) {
    path.make_preferred();
    // Parsed again: libstdc++ changes the text only, its components keep the separator as written.
    const std::filesystem::path preferred(path.native());
    std::vector<std::filesystem::path> out;
    for (const auto& part : preferred) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

}  // namespace

bool is_absolute_windows_path(std::string_view text) {
    if (text.starts_with("\\\\?\\")) {
        const std::string_view rest = text.substr(4);
        if (rest.size() >= 3 && is_drive_letter(rest[0]) && rest[1] == ':' && rest[2] == '\\') return true;
        return (rest.starts_with("UNC\\") || rest.starts_with("unc\\")) && names_share(rest.substr(4));
    }
    if (text.size() >= 3 && is_drive_letter(text[0]) && text[1] == ':' && is_separator(text[2])) return true;
    return text.size() >= 2 && is_separator(text[0]) && is_separator(text[1]) && names_share(text.substr(2));
}

namespace {

template <class Char>
std::basic_string<Char> long_form_of(std::basic_string_view<Char> text) {
    using String = std::basic_string<Char>;
    const auto sep = [](Char c) { return c == Char('/') || c == Char('\\'); };
    const auto starts = [&](std::string_view ascii) {
        if (text.size() < ascii.size()) return false;
        for (std::size_t i = 0; i < ascii.size(); ++i) {
            if (text[i] != static_cast<Char>(ascii[i])) return false;
        }
        return true;
    };
    if (starts("\\\\?\\")) {
        // Windows takes this form as it stands, where "/" separates nothing; no name holds one.
        String out(text);
        std::replace(out.begin(), out.end(), Char('/'), Char('\\'));
        return out;
    }
    if (text.size() < kWindowsLongPath) return String(text);
    // Only the forms the rule of "absolute" accepts; a character beyond ASCII is part of a name
    // there and changes nothing of the answer.
    std::string shape(text.size(), 'x');
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<std::make_unsigned_t<Char>>(text[i]) < 0x80) shape[i] = static_cast<char>(text[i]);
    }
    if (!is_absolute_windows_path(shape)) return String(text);
    const bool drive = shape[1] == ':';

    // The root (drive, or server and share) and then the steps.
    String out;
    std::vector<std::basic_string_view<Char>> steps;
    std::size_t at = 0;
    std::size_t root_steps = 0;
    if (drive) {
        for (const char c : std::string_view("\\\\?\\")) out.push_back(static_cast<Char>(c));
        out.push_back(text[0]);
        out.push_back(Char(':'));
        at = 3;
    } else {
        for (const char c : std::string_view("\\\\?\\UNC")) out.push_back(static_cast<Char>(c));
        at = 2;
        root_steps = 2;  // server and share stay, whatever ".." follows
    }
    while (at <= text.size()) {
        std::size_t end = at;
        while (end < text.size() && !sep(text[end])) ++end;
        const std::basic_string_view<Char> step = text.substr(at, end - at);
        const bool dot = step.size() == 1 && step[0] == Char('.');
        const bool dots = step.size() == 2 && step[0] == Char('.') && step[1] == Char('.');
        if (dots) {
            if (steps.size() > root_steps) steps.pop_back();
        } else if (!step.empty() && !dot) {
            steps.push_back(step);
        }
        at = end + 1;
    }
    for (const auto& step : steps) {
        out.push_back(Char('\\'));
        out.append(step);
    }
    if (steps.empty()) out.push_back(Char('\\'));
    return out;
}

}  // namespace

std::string windows_long_form(std::string_view text) { return long_form_of(text); }
#ifdef _WIN32
std::wstring windows_long_form(std::wstring_view text) { return long_form_of(text); }
#endif

std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& base) {
    const std::vector<std::filesystem::path> inner = components(path);
    const std::vector<std::filesystem::path> outer = components(base);
    if (outer.empty() || inner.size() < outer.size()) return std::nullopt;
    if (!std::equal(outer.begin(), outer.end(), inner.begin(), detail::same_path_name)) return std::nullopt;
    std::filesystem::path rest;
    for (auto it = inner.begin() + static_cast<std::ptrdiff_t>(outer.size()); it != inner.end(); ++it) rest /= *it;
    return rest;
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
    return path_below(path, base).has_value();
}

}  // namespace proxy_core::util
