// What both forms of the platform layer share: the error texts and the Windows command-line rules.
#include <fmt/format.h>

#include "velmor_daveziz_lib/platform/platform.hpp"

namespace velmor_daveziz_lib::platform {

std::string PlatformError::display() const {
    switch (kind_) {
        case AutostartRead: return fmt::format("Autostart-Eintrag konnte nicht gelesen werden: {}", detail_);
        case AutostartWrite: return fmt::format("Autostart-Eintrag konnte nicht geschrieben werden: {}", detail_);
        case Open: return fmt::format("Adresse konnte nicht geöffnet werden: {}", detail_);
        case Reveal: return fmt::format("Datei konnte nicht im Dateimanager gezeigt werden: {}", detail_);
        case Restart: return fmt::format("Neustart fehlgeschlagen: {}", detail_);
        case SingleInstance: return fmt::format("Die laufende Instanz ist nicht erreichbar: {}", detail_);
        case Installer: return fmt::format("Das Installationsprogramm konnte nicht gestartet werden: {}", detail_);
    }
    return detail_;
}

std::string command_line_of(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            continue;
        }
        // Inside quotes, backslashes are literal unless a quote follows them: then each stands
        // for half of the backslashes before it. So a run of them before a quote (the argument's
        // own or the closing one) is doubled, and the argument's own quote gets one more.
        line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return line;
}

}  // namespace velmor_daveziz_lib::platform
