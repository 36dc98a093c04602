/*
 * Stores the tray's PNG as a file and returns its path as the icon to show. Missing image data or
 * a failed step returns the fallback icon with a warning text instead.
 */
#include "velmor_daveziz_lib/shell/tray_image.hpp"

#include <fmt/format.h>

#include "proxy_core/fsutil/replace_file.hpp"

namespace velmor_daveziz_lib::shell {

namespace fs = std::filesystem;

TrayImage prepare_tray_image(const fs::path& dir, std::optional<std::span<const std::uint8_t>> png) {
    const auto fallback = [](std::string warning) {
        return TrayImage{.icon = std::string(kFallbackIcon), .warning = std::move(warning)};
    };
    // The order matters: png may be read only once it is known to hold a value.
    if (!png || png->empty()) return fallback("Tray-Symbol fehlt im Programm, das Standardsymbol wird gezeigt");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fallback(fmt::format("Tray-Symbol konnte nicht abgelegt werden: {}", ec.message()));
    const std::string name(kTrayIconName);
    const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
    // An absolute path keeps the icon's location independent of the working directory of the
    // process that reads it.
    const fs::path file = fs::absolute(dir / (name + ".png"), ec);
    if (ec) return fallback(fmt::format("Tray-Symbol konnte nicht abgelegt werden: {}", ec.message()));
    const auto written = proxy_core::fsutil::replace_file(file, name + ".png.tmp", bytes, 0644);
    if (!written)
        return fallback(fmt::format("Tray-Symbol konnte nicht abgelegt werden: {}", written.error().display()));
    return TrayImage{.icon = file.string(), .warning = std::nullopt};
}

}  // namespace velmor_daveziz_lib::shell
