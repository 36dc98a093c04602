import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { uiRoot } from './harness'

// The fixed German texts of the pages must reach the built bundle exactly as written; a text that
// went missing or was reworded would show here before a user sees it.

const assets = join(uiRoot, 'dist', 'assets')
const bundle = readdirSync(assets)
  .filter((f) => f.endsWith('.js'))
  .map((f) => readFileSync(join(assets, f), 'utf8'))
  .join('\n')

const TEXTS: Record<string, string[]> = {
  overview: [
    'Engine: Startet …', 'Engine: Läuft', 'Engine: Gestoppt', 'Update verfügbar', 'Neu starten, um zu aktualisieren',
    'Aktualisierung fehlgeschlagen', 'Nicht hochgeladene Ergebnisse', 'Aufträge (letzte 24 Stunden)', 'Fehler (letzte 24 Stunden)',
    ': Die Kopplung wurde widerrufen. Bitte erneut pairen.', ': Neu-Aktivierung nötig. Gepufferte Ergebnisse bleiben erhalten.',
    'noch nicht verbunden', 'noch keine Daten', 'Aktualisiert automatisch alle 3 Sekunden.', 'Account wird geladen',
    'Die Verbindung konnte nicht neu aufgebaut werden.', 'Widerrufen', 'Verbindungsaufbau …', 'Erneut verbinden', 'Neu aktivieren',
  ],
  accounts: [
    '+ Account verbinden', 'Account oder Gerät', 'Kein Account zu dieser Suche.', 'Letzter Datentransfer', 'Verbunden seit',
    'Noch kein Account verbunden. Über „+ Account verbinden“ lässt sich ein Velmor-Account hinzufügen.', 'Account abmelden?',
    'Die Bindung wird serverseitig widerrufen. Ein erneutes Verbinden erzeugt ein neues verbundenes Gerät. Noch nicht hochgeladene Ergebnisse sind danach nicht mehr übertragbar.',
    'Die Zahlen zum Abmelden konnten nicht ermittelt werden.', 'Der Account konnte nicht abgemeldet werden.', 'Accounts konnten nicht geladen werden.',
  ],
  settings: [
    'Autostart beim Login', 'Automatische Updates', 'Abrufintervall (Sekunden)', 'Autostart konnte nicht geändert werden.',
    'Abrufintervall konnte nicht gespeichert werden.', 'Update-Kanal konnte nicht gespeichert werden.', 'Nach Updates suchen',
    'Eine Prüfung läuft bereits.', 'Die Update-Prüfung ist gescheitert.', 'Kein Update verfügbar.', 'Aktualisierung fehlgeschlagen.',
    'Legt fest, wie oft neue Aufträge aus der Cloud abgeholt werden. Die Cloud leitet aus diesem Wert ab, ab wann die Installation als offline gilt.',
    'Ziel für Laboranfragen', 'kein Ziel', 'Noch kein Account verbunden.', 'Ziel für Laboranfragen konnte nicht gesetzt werden.',
    'Geräte konnten nicht geladen werden.', 'Aufbewahrungsdauer erledigter Aufträge (Stunden)', 'Aufbewahrungsdauer der Ergebnisse (Tage)',
    'Aufbewahrungsdauer konnte nicht gespeichert werden.',
    'Erledigte Aufträge und die Payloads gescheiterter Aufträge werden nach dieser Zeit lokal gelöscht.',
    'Hochgeladene Ergebnisse werden samt ihren Dateien nach dieser Zeit lokal gelöscht. Nicht zugeordnete Ergebnisse bleiben erhalten.',
    'Die an das Gerät gelieferte Export-Datei einer Laboranfrage wird vor dem Aufräumen in den Ordner archiv im Datenverzeichnis der Installation kopiert, in einen Unterordner je Tag. Der Ordner wächst unbegrenzt und wird nur beim Zurücksetzen geleert.',
    'Archiv öffnen', 'Der Archivordner konnte nicht geöffnet werden.', 'Velmor Daveziz zurücksetzen?', 'Wird zurückgesetzt…',
    'Entfernt Accounts, Geräte-Konfiguration und die lokale Warteschlange dieser Installation. Die GDT-Verzeichnisse und die Daten in Velmor bleiben unverändert.',
    'Accounts und Tokens dieses Rechners, die Geräte-Konfiguration, die lokale Warteschlange, die noch nicht hochgeladenen Ergebnisse im Zwischenspeicher und das Archiv der Export-Dateien. Diese Ergebnisse sind danach nicht mehr übertragbar.',
    'die GDT-Verzeichnisse der Geräte inklusive ihres eigenen Ordners archiv, die Protokolldateien und alles in Velmor. Verbundene Geräte bleiben in Velmor stehen; wer sie auch dort entfernen will, meldet die Accounts vorher einzeln ab. Ein erneutes Verbinden erzeugt je Account ein neues verbundenes Gerät.',
    'Die Zahlen zum Zurücksetzen konnten nicht ermittelt werden.', 'Velmor Daveziz konnte nicht zurückgesetzt werden.',
  ],
  diagnostics: [
    'Diagnosedaten exportieren',
    'ZIP mit Protokollen, Systemangaben, Geräteeinstellungen und Zählwerten der Warteschlange. Die enthaltene Spool-Dateiliste kann Dateinamen aus dem Spool-Verzeichnis enthalten, deshalb nur an den Velmor-Support senden.',
    'Gespeichert unter ', 'Exportiere…', 'Ordner anzeigen', 'velmor-connect-debug-', 'ZIP-Archiv', 'Diagnosedaten konnten nicht exportiert werden.',
    'Ordner konnte nicht geöffnet werden.', 'Fehlermeldungen an Velmor senden', 'Sendet Absturz- und Fehlerberichte an Velmor. Keine Patientendaten.',
    'Einstellung konnte nicht gespeichert werden.', 'Ereignis-Log', 'Aktualisiert alle 5 Sekunden', 'log-tenant-filter', 'Alle Accounts',
    'Noch keine Ereignisse vorhanden.',
  ],
  about: [
    'Velmor Daveziz läuft im Hintergrund und verbindet Ihre Geräte mit velmor.', 'Läuft seit', 'Update-Kanal', 'Betriebssystem', 'Architektur',
    'Datenverzeichnis', 'Ordner öffnen', 'Hilfe & Dokumentation', 'Anleitungen für Einrichtung und Geräte', 'Support kontaktieren',
    'Wir sind für Sie da — persönlich und schnell.', 'E-Mail schreiben', 'gerade gestartet', 'Für diesen Build wurde keine Bibliotheksliste erzeugt.',
    'Die Bibliothek liefert keinen Lizenztext mit. Lizenz: ',
  ],
  jobs: [
    'Jetzt abrufen', 'Wird abgerufen…', 'Log leeren', 'Abruf angestoßen — die Liste aktualisiert sich in wenigen Sekunden.',
    'Der Abruf konnte nicht angestoßen werden.', 'Abgeschlossene Aufträge löschen?', 'aller Accounts', 'des Accounts ',
    '(verarbeitet, hochgeladen, fehlgeschlagen, Zeitüberschreitung, abgebrochen).',
    'offene Aufträge sowie abgeschlossene, deren Ergebnis oder Statusmeldung noch nicht an Velmor übertragen ist. Die Ergebnisse selbst und ihre Dateien bleiben unverändert.',
    'Die Export-Dateien der Laboranfragen werden vorher im Archiv abgelegt.', 'Unabhängig davon werden hochgeladene und verarbeitete Aufträge automatisch nach',
    'Die Aufträge konnten nicht gelöscht werden.', 'Wird gelöscht…', 'Export-Datei im Ordner anzeigen',
  ],
  results: [
    'Offene Ergebnisse', 'Nicht zuordenbar', 'Abgelehnt', 'Zugeordnet', 'Hochgeladen', 'Offen',
    'Der Speicherplatz des Accounts ist erschöpft. Nach dem Freiräumen oder einer Erweiterung ist ein erneuter Versuch möglich.',
    'Dem verbundenen Gerät ist in Velmor kein Benutzer zugeordnet. Das lässt sich nur über den Support beheben.',
    'Das Ergebnis wurde von Velmor als fehlerhaft abgelehnt. Der Support kann den Fall prüfen.',
    'Der zugeordnete Kunde ist in Velmor nicht mehr vorhanden. Eine neue Zuweisung ist nötig.',
    'Die Datei ist zu groß für die Ablage in der Kundenakte.', 'Der Dateityp ist für die Kundenakte nicht zugelassen.',
    'Velmor hat die Datei nicht übernommen.',
    'Diese Dateien liegen nicht mehr auf diesem Rechner. Velmor hat sie nicht übernommen, ein erneuter Versuch ist nicht möglich.',
    'Diese Dateien liegen noch auf diesem Rechner. Ist die Ursache behoben, holt „Anhänge erneut senden“ sie nach.',
    'Die endgültig abgelehnten Dateien liegen nicht mehr auf diesem Rechner. Die übrigen liegen noch hier: ist die Ursache behoben, holt „Anhänge erneut senden“ sie nach.',
    'Der Account dieses Ergebnisses ist nicht mehr verbunden. Zuweisen und erneut versuchen sind nicht möglich, das Ergebnis lässt sich nur noch ansehen oder verwerfen.',
    'Das Ergebnis liegt nicht mehr vor.', 'Ergebnisse konnten nicht geladen werden.', 'Die Liste zeigt mindestens die',
    'neuesten Ergebnisse. Ältere sind möglicherweise nicht enthalten.', 'Patient, Geburtsdatum, Nr. oder Kunde', 'Alle Geräte',
    'Keine Ergebnisse vorhanden.', 'Keine Ergebnisse für diese Auswahl.', 'Kunde zuweisen', 'Anhänge erneut senden', 'Kundenakte öffnen',
    'Details ansehen', 'Die Anhänge konnten nicht erneut geschickt werden.', 'Die Kundenakte konnte nicht geöffnet werden.', ' — laut Gerät: ',
    'Ausgewählt: ', 'Ohne Namen', 'Die Zuweisung ist fehlgeschlagen.', 'Kunde suchen', 'Nachname oder Kundennummer, mindestens 3 Zeichen',
    'Die Kundensuche ist nicht erreichbar.', 'Kein Kunde gefunden. Kunden können in Daveziz nicht angelegt werden.', 'Details werden geladen…',
    'Die Details konnten nicht geladen werden.', 'Laut Gerät: ', 'Nr. laut Gerät: ', 'Das Gerät hat keine Messwerte geliefert.', 'Keine Anhänge.',
    'Nicht übernommene Anhänge', 'Für dieses Ergebnis gibt es kein Verzeichnis.', 'Das Verzeichnis konnte nicht geöffnet werden.',
    'Ergebnis verwerfen?', 'Wird verworfen…', 'Das Ergebnis und seine Anhänge werden auf diesem Rechner endgültig gelöscht.',
    'Das Ergebnis konnte nicht verworfen werden.', 'Referenzbereich',
  ],
  devices: [
    '+ Neues Gerät', 'Name oder Art', 'device-account-filter', 'Freigegeben für',
    'Noch keine Geräte konfiguriert. Über „+ Neues Gerät“ lässt sich ein Gerät hinzufügen.', 'Kein Gerät zu dieser Auswahl.', 'Teste…',
    'Test läuft…', 'Testfehler', 'Neues Gerät', 'Gerät bearbeiten', 'Davezizor-Art', 'z. B. EKG Raum 2', 'Speichern…',
    'Gerät konnte nicht gespeichert werden.', 'Gerät löschen?', 'Löschen…',
    'wird aus der Gerätekonfiguration dieser Installation entfernt und steht danach nicht mehr als Ziel für Aufträge und Laboranfragen zur Verfügung.',
    'Aufträge und Ergebnisse in der Warteschlange, die GDT-Verzeichnisse und die Daten in Velmor bleiben unverändert.',
    'Gerät konnte nicht gelöscht werden.', 'Pflichtfeld', 'Bitte eine Zahl eingeben', 'Bereich: ', ' – ', 'Ungültige Auswahl',
    'Durchsuchen…', '/pfad/zum/verzeichnis', 'Verzeichnis-Dialog konnte nicht geöffnet werden',
  ],
}

describe('the built bundle', () => {
  it.each(Object.entries(TEXTS))('holds the fixed texts of %s', (_page, texts) => {
    expect(texts.filter((t) => !bundle.includes(t))).toEqual([])
  })
})
