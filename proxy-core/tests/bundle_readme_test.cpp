/*
 * Checks the README text of a diagnostics bundle against its full wording, so that any change to
 * what users are told must be made here too. One fixed input supplies version and system, and one
 * constant holds the complete text for a run without warnings. The first test compares the output
 * with that constant; the second expects the same constant followed by the warnings section.
 * Because whole texts are compared, anything extra in the output, such as a path from the input,
 * fails both tests.
 */
#include "proxy_core/bundle/readme.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using proxy_core::bundle::bundle_readme;
using proxy_core::bundle::DebugBundleInput;

// Sets only the values the README prints, plus a log directory that it must not print.
DebugBundleInput input() {
    DebugBundleInput in;
    in.app_version = "1.0.0";
    in.os = "linux";
    in.arch = "x86_64";
    in.logs_dir = "/var/lib/velmor/logs";  // must not show: the README carries no path
    return in;
}

// The expected text up to the recipient line. It ends with a line feed, so the warnings section
// can be appended directly.
constexpr const char* kWithoutWarnings =
    "Velmor Daveziz — Diagnose-Bundle\n"
    "================================\n"
    "\n"
    "App-Version: 1.0.0\n"
    "System: linux (x86_64)\n"
    "\n"
    "Inhalt\n"
    "------\n"
    "system.json   Version, Betriebssystem, Kopplungs- und Engine-Status, Umgebungsvariablen, App-Einstellungen\n"
    "devices.json  Gerätekonfigurationen, reduziert auf die im Davezizor-Schema deklarierten Felder\n"
    "queue.json    Zählwerte der lokalen Warteschlange: Aufträge je Status, offene Uploads, älteste und neueste "
    "Auftragszeit\n"
    "events.json   Ereignisprotokoll: Ereignisname, Zeitpunkt, Stufe, Kurzbeschreibung als Freitext\n"
    "spool.json    Dateiliste des Spool-Verzeichnisses: relativer Pfad, Dateiname, Größe, Änderungszeit\n"
    "logs/         Protokolldateien der Anwendung, neueste zuerst und zusammen auf 10 MB begrenzt; von einer nicht "
    "mehr ganz passenden Datei steht nur das Ende im Archiv. Vollständig liegen alle Dateien im Logverzeichnis der "
    "Installation\n"
    "\n"
    "Nicht enthalten\n"
    "---------------\n"
    "- keine Auftragsdaten und keine Inhalte von Befunden oder Anhängen\n"
    "- keine Dateiinhalte aus dem Spool-Verzeichnis\n"
    "- keine Zugangsdaten, Token oder Schlüssel\n"
    "\n"
    "Wichtig: Dateinamen im Klartext\n"
    "-------------------------------\n"
    "In spool.json stehen die Dateinamen im Klartext. Geräte benennen ihre Exporte teils nach Patientennamen oder "
    "Fallnummern, weshalb dieses Bundle personenbezogene Daten enthalten kann.\n"
    "Bei erhöhter Protokollstufe (VELMOR_LOG=debug) stehen dieselben Datei- und Verzeichnispfade auch in den "
    "Protokolldateien unter logs/.\n"
    "Das Bundle ist ausschließlich für den Velmor-Support bestimmt und darf nicht an Dritte weitergegeben werden.\n"
    "\n"
    "Weitergabe an: support@velmor.de\n";

TEST(BundleReadme, WithoutWarningsTheTextEndsWithTheRecipient) {
    const std::string text = bundle_readme(input(), {});
    EXPECT_EQ(text, kWithoutWarnings);
    EXPECT_EQ(text.find('\t'), std::string::npos);
    // With no warnings the heading is left out as well, rather than standing above an empty list.
    EXPECT_EQ(text.find("Hinweise zur Erstellung"), std::string::npos);
    EXPECT_EQ(bundle_readme(input(), {}), text) << "the same version and warnings give the same text";
}

TEST(BundleReadme, WarningsFollowInTheirOrderAndALineFeedInsideOneStaysAsItIs) {
    // The second warning contains a line feed: it gets one dash at its start, and its second line
    // follows without dash or indent.
    const std::string text = bundle_readme(input(), {"Erster Hinweis", "Zweiter\nmit Umbruch"});
    EXPECT_EQ(text, std::string(kWithoutWarnings) +
                        "\n"
                        "Hinweise zur Erstellung\n"
                        "-----------------------\n"
                        "- Erster Hinweis\n"
                        "- Zweiter\nmit Umbruch\n");
}

}  // namespace
