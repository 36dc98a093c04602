// The image of the tray icon. The indicator service of the desktop reads icons by name from a
// folder, so the embedded PNG is written as a file into the program's runtime directory.
//
// Contract:
//   * prepare_tray_image() writes the PNG (whole, through a temporary file) as
//     <dir>/<name>.png and answers that file's absolute path as the icon. The indicator takes a
//     path as its icon name; a theme folder is not used, because the indicator library reads past
//     the end of the icon theme's search path when it is given one.
//   * A missing image, or a folder or file that cannot be written, never ends the start: the answer
//     is then the built-in themed icon kFallbackIcon, and a German warning saying why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor_daveziz_lib::shell {

inline constexpr std::string_view kTrayIconName = "velmor-daveziz-tray";
inline constexpr std::string_view kFallbackIcon = "application-x-executable";

struct TrayImage {
    std::string icon;  // an absolute file path, or the name of a themed icon of the system
    std::optional<std::string> warning;
};

TrayImage prepare_tray_image(const std::filesystem::path& dir, std::optional<std::span<const std::uint8_t>> png);

}  // namespace velmor_daveziz_lib::shell
