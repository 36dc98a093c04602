// The C++ side's shipped libraries: which Debian package brings each, how the CMake files name it
// (an entry is listed only while the build still uses it), its About-page group and purpose, and the
// version and licence to show when the build machine has no dpkg record of the package.
//
// `files` names the copyright paragraph that covers the library where a source package holds more
// than the library (util-linux ships libuuid among many programs).

export interface NativeLibrary {
  name: string
  package: string
  cmake: RegExp
  group: number
  purpose: string
  files?: string
  fallback: { version: string; license: string }
}

export const NATIVE_LIBRARIES: NativeLibrary[] = [
  {
    name: 'libsecret',
    package: 'libsecret-1-dev',
    cmake: /libsecret-1/,
    group: 2,
    purpose: 'Ablage der Zugangsdaten im Schlüsselbund des Systems.',
    fallback: { version: '0.20.5-3', license: 'LGPL-2.1-or-later' },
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
    package: 'libpcre2-dev',
    cmake: /libpcre2-8/,
    group: 3,
    purpose: 'Reguläre Ausdrücke zum Entfernen persönlicher Daten aus Fehlerberichten.',
    fallback: { version: '10.42-1+deb12u2', license: 'BSD-3-Clause WITH PCRE2-exception' },
  },
  {
    name: 'libuuid',
    package: 'uuid-dev',
    cmake: /IMPORTED_TARGET uuid/,
    group: 3,
    purpose: 'Erzeugung eindeutiger Kennungen.',
    files: 'libuuid/*',
    fallback: { version: '2.38.1-5+deb12u4', license: 'BSD-3-Clause' },
  },
  {
    name: 'SQLite',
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
    package: 'libsodium-dev',
    cmake: /libsodium/,
    group: 4,
    purpose: 'Verschlüsselung der Konfiguration und Prüfung signierter Updates.',
    fallback: { version: '1.0.18-1+deb12u1', license: 'ISC' },
  },
  {
    name: 'libzip',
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
  'BSD-3-clause': 'BSD-3-Clause',
  'BSD-3-Clause': 'BSD-3-Clause',
  'BSD-2-clause': 'BSD-2-Clause',
  'BSD-3-clause-Cambridge with BINARY LIBRARY-LIKE PACKAGES exception': 'BSD-3-Clause WITH PCRE2-exception',
}
