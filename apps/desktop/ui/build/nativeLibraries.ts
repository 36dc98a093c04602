// The C++ side's shipped libraries: which Debian package brings each, how the CMake files name it
// (an entry is listed only while the build still uses it), its About-page group and purpose, and the
// version and licence to show when the build machine has no dpkg record of the package.
//
// `files` names the copyright paragraph that covers the library where a source package holds more
// than the library (util-linux ships libuuid among many programs). `license` fixes the licence
// expression where no single paragraph of the package's copyright file states the library's own
// (a toolkit whose "Files: *" paragraph names only the licence of its build scripts).
//
// `package` is the package whose version and copyright file the list shows: for a library the
// program file links, the run-time package that ships it. `via` is the package of
// scripts/install-deps.sh that brings it, where that is another one (a -dev package, or the
// toolkit that depends on it). `sonames` are the shared objects of the library: every library the
// program file names as needed must be one entry's (a test of the built program checks that).

export interface NativeLibrary {
  name: string
  package: string
  via?: string
  cmake: RegExp
  group: number
  purpose: string
  files?: string
  license?: string
  sonames?: string[]
  fallback: { version: string; license: string }
}

export const NATIVE_LIBRARIES: NativeLibrary[] = [
  {
    name: 'libsecret',
    sonames: ['libsecret-1.so'],
    package: 'libsecret-1-dev',
    cmake: /libsecret-1/,
    group: 2,
    purpose: 'Ablage der Zugangsdaten im Schlüsselbund des Systems.',
    fallback: { version: '0.20.5-3', license: 'LGPL-2.1-or-later' },
  },
  {
    name: 'GTK',
    package: 'libgtk-3-0',
    via: 'libgtk-3-dev',
    cmake: /gtk\+-3\.0/,
    group: 2,
    purpose: 'Fenster, Dialoge und Ereignisschleife des Programms.',
    license: 'LGPL-2.1-or-later',
    sonames: ['libgtk-3.so', 'libgdk-3.so'],
    fallback: { version: '3.24.38-2~deb12u3', license: 'LGPL-2.1-or-later' },
  },
  {
    name: 'gdk-pixbuf',
    package: 'libgdk-pixbuf-2.0-0',
    via: 'libgtk-3-dev',
    cmake: /gtk\+-3\.0/,
    group: 2,
    purpose: 'Bilder für Fenster- und Tray-Symbol.',
    license: 'LGPL-2.1-or-later',
    sonames: ['libgdk_pixbuf-2.0.so'],
    fallback: { version: '2.42.10+dfsg-1+deb12u4', license: 'LGPL-2.1-or-later' },
  },
  {
    name: 'GLib und GIO',
    package: 'libglib2.0-0',
    via: 'libgtk-3-dev',
    cmake: /gio-2\.0/,
    group: 2,
    purpose: 'Grundbibliothek der Oberfläche, Dateimanager- und Browser-Aufrufe, Sitzungsbus.',
    license: 'LGPL-2.1-or-later',
    sonames: ['libglib-2.0.so', 'libgobject-2.0.so', 'libgio-2.0.so', 'libgmodule-2.0.so'],
    fallback: { version: '2.74.6-2+deb12u9', license: 'LGPL-2.1-or-later' },
  },
  {
    name: 'WebKitGTK',
    package: 'libwebkit2gtk-4.1-0',
    via: 'libwebkit2gtk-4.1-dev',
    cmake: /webkit2gtk-4\.1/,
    group: 2,
    purpose: 'Darstellung der Bedienoberfläche im Programmfenster.',
    license: 'LGPL-2.1-or-later AND BSD-2-Clause',
    sonames: ['libwebkit2gtk-4.1.so'],
    fallback: { version: '2.50.6-1~deb12u2', license: 'LGPL-2.1-or-later AND BSD-2-Clause' },
  },
  {
    name: 'JavaScriptCore',
    package: 'libjavascriptcoregtk-4.1-0',
    via: 'libwebkit2gtk-4.1-dev',
    cmake: /webkit2gtk-4\.1/,
    group: 2,
    purpose: 'Ausführung der Skripte der Bedienoberfläche (Teil von WebKitGTK).',
    license: 'LGPL-2.1-or-later AND BSD-2-Clause',
    sonames: ['libjavascriptcoregtk-4.1.so'],
    fallback: { version: '2.50.6-1~deb12u2', license: 'LGPL-2.1-or-later AND BSD-2-Clause' },
  },
  {
    name: 'libsoup',
    package: 'libsoup-3.0-0',
    via: 'libwebkit2gtk-4.1-dev',
    cmake: /webkit2gtk-4\.1/,
    group: 2,
    purpose: 'Anfragen der Oberfläche an das eingebettete Programm (von WebKitGTK verwendet).',
    license: 'LGPL-2.0-or-later',
    sonames: ['libsoup-3.0.so'],
    fallback: { version: '3.2.3-0+deb12u2', license: 'LGPL-2.0-or-later' },
  },
  {
    name: 'libayatana-appindicator',
    package: 'libayatana-appindicator3-1',
    via: 'libayatana-appindicator3-dev',
    cmake: /ayatana-appindicator3/,
    group: 2,
    purpose: 'Symbol und Menü im Infobereich der Taskleiste.',
    license: 'LGPL-2.1-only OR LGPL-3.0-only',
    sonames: ['libayatana-appindicator3.so'],
    fallback: { version: '0.5.92-1', license: 'LGPL-2.1-only OR LGPL-3.0-only' },
  },
  {
    name: 'libdbusmenu',
    package: 'libdbusmenu-glib4',
    via: 'libayatana-appindicator3-dev',
    cmake: /ayatana-appindicator3/,
    group: 2,
    purpose: 'Überträgt das Tray-Menü an die Taskleiste (von libayatana-appindicator verwendet).',
    license: 'LGPL-2.1-only OR LGPL-3.0-only',
    sonames: ['libdbusmenu-glib.so', 'libdbusmenu-gtk3.so'],
    fallback: { version: '18.10.20180917~bzr492+repack1-3', license: 'LGPL-2.1-only OR LGPL-3.0-only' },
  },
  {
    name: 'Asio',
    package: 'libasio-dev',
    cmake: /asio_standalone/,
    group: 3,
    purpose: 'Nebenläufigkeit, Zeitgeber und Aufgaben des Kerns.',
    fallback: { version: '1:1.22.1-1', license: 'BSL-1.0' },
  },
  {
    name: 'libcurl',
    sonames: ['libcurl.so'],
    package: 'libcurl4-openssl-dev',
    cmake: /CURL::libcurl|find_package\(CURL/,
    group: 3,
    purpose: 'HTTPS-Verbindungen zur Cloud und zum Fehlerbericht-Dienst.',
    fallback: { version: '7.88.1-10+deb12u15', license: 'curl' },
  },
  {
    name: 'nlohmann-json',
    package: 'nlohmann-json3-dev',
    cmake: /nlohmann_json/,
    group: 3,
    purpose: 'Lesen und Schreiben von JSON.',
    fallback: { version: '3.11.2-2', license: 'MIT' },
  },
  {
    name: 'fmt',
    sonames: ['libfmt.so'],
    package: 'libfmt-dev',
    cmake: /fmt::fmt/,
    group: 3,
    purpose: 'Textformatierung und Protokollzeilen.',
    fallback: { version: '9.1.0+ds1-2', license: 'MIT' },
  },
  {
    name: 'spdlog',
    package: 'libspdlog-dev',
    cmake: /spdlog/,
    group: 3,
    purpose: 'Protokollierung.',
    fallback: { version: '1:1.10.0+ds-0.4', license: 'MIT' },
  },
  {
    name: 'PCRE2',
    sonames: ['libpcre2-8.so'],
    package: 'libpcre2-dev',
    cmake: /libpcre2-8/,
    group: 3,
    purpose: 'Reguläre Ausdrücke zum Entfernen persönlicher Daten aus Fehlerberichten.',
    fallback: { version: '10.42-1+deb12u2', license: 'BSD-3-Clause WITH PCRE2-exception' },
  },
  {
    name: 'libuuid',
    sonames: ['libuuid.so'],
    package: 'uuid-dev',
    cmake: /IMPORTED_TARGET uuid/,
    group: 3,
    purpose: 'Erzeugung eindeutiger Kennungen.',
    files: 'libuuid/*',
    fallback: { version: '2.38.1-5+deb12u4', license: 'BSD-3-Clause' },
  },
  {
    name: 'Brotli',
    package: 'libbrotli1',
    via: 'libbrotli-dev',
    cmake: /libbrotlidec/,
    group: 3,
    purpose: 'Entpacken der im Programm eingebetteten Oberfläche.',
    license: 'MIT',
    sonames: ['libbrotlidec.so', 'libbrotlicommon.so'],
    fallback: { version: '1.0.9-2+b6', license: 'MIT' },
  },
  {
    name: 'GCC-Laufzeitbibliotheken (libstdc++, libgcc)',
    package: 'libstdc++6',
    via: 'build-essential',
    cmake: /project\(/,
    group: 3,
    purpose: 'C++-Standardbibliothek und Laufzeit des Compilers.',
    license: 'GPL-3.0-or-later WITH GCC-exception-3.1',
    sonames: ['libstdc++.so', 'libgcc_s.so'],
    fallback: { version: '12.2.0-14+deb12u1', license: 'GPL-3.0-or-later WITH GCC-exception-3.1' },
  },
  {
    name: 'GNU C Library',
    package: 'libc6',
    via: 'build-essential',
    cmake: /project\(/,
    group: 3,
    purpose: 'Schnittstelle zum Betriebssystem.',
    license: 'LGPL-2.1-or-later',
    sonames: ['libc.so', 'libm.so', 'ld-linux-x86-64.so'],
    fallback: { version: '2.36-9+deb12u14', license: 'LGPL-2.1-or-later' },
  },
  {
    name: 'SQLite',
    sonames: ['libsqlite3.so'],
    package: 'libsqlite3-dev',
    cmake: /SQLite3/,
    group: 4,
    purpose: 'Lokale Warteschlange für Aufträge und Ergebnisse.',
    fallback: { version: '3.40.1-2+deb12u2', license: 'blessing' },
  },
  {
    name: 'SQLiteCpp',
    package: 'libsqlitecpp-dev',
    cmake: /SQLiteCpp/,
    group: 4,
    purpose: 'C++-Zugriff auf die Datenbank.',
    fallback: { version: '3.2.1-1', license: 'MIT' },
  },
  {
    name: 'libsodium',
    sonames: ['libsodium.so'],
    package: 'libsodium-dev',
    cmake: /libsodium/,
    group: 4,
    purpose: 'Verschlüsselung der Konfiguration und Prüfung signierter Updates.',
    fallback: { version: '1.0.18-1+deb12u1', license: 'ISC' },
  },
  {
    name: 'libzip',
    sonames: ['libzip.so'],
    package: 'libzip-dev',
    cmake: /libzip/,
    group: 4,
    purpose: 'Schreiben des Diagnose-Archivs.',
    fallback: { version: '1.7.3-1+b1', license: 'BSD-3-Clause' },
  },
]

/** Debian's short licence names as SPDX expressions; names not listed are kept as they stand. */
export const DEBIAN_TO_SPDX: Record<string, string> = {
  Expat: 'MIT',
  'Expat with embedded exception': 'MIT',
  Boost: 'BSL-1.0',
  'BSL-1.0': 'BSL-1.0',
  curl: 'curl',
  ISC: 'ISC',
  'public-domain': 'blessing',
  'GPL-2+': 'GPL-2.0-or-later',
  'LGPL-2+': 'LGPL-2.0-or-later',
  'LGPL-2.1+': 'LGPL-2.1-or-later',
  'LGPL-2.1': 'LGPL-2.1-only',
  'LGPL-3': 'LGPL-3.0-only',
  'BSD-3-clause': 'BSD-3-Clause',
  'BSD-3-Clause': 'BSD-3-Clause',
  'BSD-2-clause': 'BSD-2-Clause',
  'BSD-3-clause-Cambridge with BINARY LIBRARY-LIKE PACKAGES exception': 'BSD-3-Clause WITH PCRE2-exception',
}
