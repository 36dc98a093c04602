/*
 * Renders the bundle's README as German plain text: versions, a table of the archive's entries,
 * what is kept out, a notice on personal data and, at the end, the warnings. The helpers append to
 * one string, so the order of the calls is the order of the text. The table is fixed here and not
 * derived from the entries actually written, so a new entry in the archive needs a new row.
 */
#include "proxy_core/bundle/readme.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "proxy_core/bundle/log_files.hpp"
#include "proxy_core/util/utf8.hpp"
#include "proxy_core/log/filter.hpp"

namespace proxy_core::bundle {

namespace {

// Counts characters instead of bytes, so that an underline is as long as its title: the dash in
// the main title is three bytes but adds one. The loop itself never moves i; it relies on
// next_code_point to advance it.
std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) util::next_code_point(text, i);
    return n;
}

// A heading with an underline of as many characters.
void heading(std::string& out, std::string_view title, char underline) {
    out += title;
    out += '\n';
    out.append(code_points(title), underline);
    out += '\n';
}

void line(std::string& out, std::string_view text) {
    out += text;
    out += '\n';
}

// Width to which entry names are padded. "devices.json" has 12 characters and gets two spaces; a
// name of 14 or more would run straight into its description.
constexpr std::size_t kEntryColumn = 14;

}  // namespace

std::string bundle_readme(const DebugBundleInput& input, const std::vector<std::string>& warnings) {
    // Kept in a named local because the table below stores only views; a temporary would be gone
    // before the rows are printed.
    const std::string logs_description = fmt::format(
        "Protokolldateien der Anwendung, neueste zuerst und zusammen auf {} MB begrenzt; von einer nicht mehr "
        "ganz passenden Datei steht nur das Ende im Archiv. Vollständig liegen alle Dateien im Logverzeichnis "
        "der Installation",
        kLogBudgetMegabytes);
    const std::array<std::pair<std::string_view, std::string_view>, 6> entries = {{
        {"system.json", "Version, Betriebssystem, Kopplungs- und Engine-Status, Umgebungsvariablen, App-Einstellungen"},
        {"devices.json", "Gerätekonfigurationen, reduziert auf die im Davezizor-Schema deklarierten Felder"},
        {"queue.json",
         "Zählwerte der lokalen Warteschlange: Aufträge je Status, offene Uploads, älteste und neueste "
         "Auftragszeit"},
        {"events.json", "Ereignisprotokoll: Ereignisname, Zeitpunkt, Stufe, Kurzbeschreibung als Freitext"},
        {"spool.json", "Dateiliste des Spool-Verzeichnisses: relativer Pfad, Dateiname, Größe, Änderungszeit"},
        {"logs/", logs_description},
    }};

    std::string out;
    heading(out, "Velmor Daveziz — Diagnose-Bundle", '=');
    line(out, "");
    line(out, fmt::format("App-Version: {}", input.app_version));
    line(out, fmt::format("System: {} ({})", input.os, input.arch));
    line(out, "");
    heading(out, "Inhalt", '-');
    for (const auto& [name, description] : entries) line(out, fmt::format("{:<{}}{}", name, kEntryColumn, description));
    line(out, "");
    heading(out, "Nicht enthalten", '-');
    line(out, "- keine Auftragsdaten und keine Inhalte von Befunden oder Anhängen");
    line(out, "- keine Dateiinhalte aus dem Spool-Verzeichnis");
    line(out, "- keine Zugangsdaten, Token oder Schlüssel");
    line(out, "");
    heading(out, "Wichtig: Dateinamen im Klartext", '-');
    line(out,
         "In spool.json stehen die Dateinamen im Klartext. Geräte benennen ihre Exporte teils nach Patientennamen "
         "oder Fallnummern, weshalb dieses Bundle personenbezogene Daten enthalten kann.");
    // The variable's name comes from the log filter's own constant, so the text follows if it is
    // renamed.
    line(out, fmt::format("Bei erhöhter Protokollstufe ({}=debug) stehen dieselben Datei- und Verzeichnispfade "
                          "auch in den Protokolldateien unter logs/.",
                          log::kFilterVariable));
    line(out,
         "Das Bundle ist ausschließlich für den Velmor-Support bestimmt und darf nicht an Dritte weitergegeben "
         "werden.");
    line(out, "");
    line(out, fmt::format("Weitergabe an: {}", kSupportEmail));
    // Without warnings the heading is dropped too, and the text ends with the contact line.
    if (!warnings.empty()) {
        line(out, "");
        heading(out, "Hinweise zur Erstellung", '-');
        for (const auto& w : warnings) line(out, fmt::format("- {}", w));
    }
    return out;
}

}  // namespace proxy_core::bundle
