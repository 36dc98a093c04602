/*
 * Tells whether one path component can serve as a Windows file name, and if not, why. The checks
 * run from single bytes to the ending to the device stem, and the first that fails gives the
 * reason. All of them work on bytes, without locale or file system access.
 */
#include "proxy_core/fsutil/windows_names.hpp"

#include <array>
#include <optional>

namespace proxy_core::fsutil {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

// Expects a stem already cut at the first dot: "com1" matches, "COM10" does not, since its rest
// "10" is neither one digit nor a two-byte superscript.
bool is_reserved_device(std::string_view stem) {
    constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view name : plain) {
        if (equal_ignoring_case(stem, name)) return true;
    }
    if (stem.size() < 4) return false;
    const std::string_view head = stem.substr(0, 3);
    if (!equal_ignoring_case(head, "COM") && !equal_ignoring_case(head, "LPT")) return false;
    const std::string_view digit = stem.substr(3);
    if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
    // ¹ ² ³ in UTF-8.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool is_control(char c) {
    // Where char is signed, UTF-8 bytes would be negative and pass as below 0x20 without this
    // cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

}  // namespace

std::optional<char> windows_forbidden_character(std::string_view component) {
    // Bytes of multi-byte UTF-8 characters are all 0x80 or more: look-alikes such as the
    // full-width question mark pass.
    constexpr std::string_view kForbidden = "<>:\"/\\|?*";
    for (const char c : component) {
        if (is_control(c) || kForbidden.find(c) != std::string_view::npos) return c;
    }
    return std::nullopt;
}

WindowsNameRefusal windows_name_refusal(std::string_view component) {
    // None here does not mean an ordinary name: empty, "." and ".." are left to the caller.
    if (component.empty() || component == "." || component == "..") return WindowsNameRefusal::None;
    if (const auto c = windows_forbidden_character(component)) {
        return is_control(*c) ? WindowsNameRefusal::ControlCharacter : WindowsNameRefusal::ForbiddenCharacter;
    }
    if (component.back() == '.' || component.back() == ' ') return WindowsNameRefusal::TrailingDotOrSpace;
    // The device is named by what stands before the first dot, spaces at its end not counted.
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    // "nul .tar.gz" is cut to "nul" and refused; ".txt" leaves an empty stem and passes.
    return is_reserved_device(stem) ? WindowsNameRefusal::ReservedDevice : WindowsNameRefusal::None;
}

}  // namespace proxy_core::fsutil
