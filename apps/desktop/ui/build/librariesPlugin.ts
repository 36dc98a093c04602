import { execFileSync } from 'node:child_process'
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Plugin } from 'vite'
import type { LibraryEntry, LibraryGroup } from '../src/libraries.ts'
import { DEBIAN_TO_SPDX, NATIVE_LIBRARIES, type NativeLibrary } from './nativeLibraries.ts'

// Builds the About page's library list when the bundle is built and serves it as the module
// `virtual:libraries`: the front end's direct dependencies from the lock file (licence text from
// the installed package), and the C++ build's libraries (those that scripts/install-deps.sh
// installs and the CMake files still use) with version and licence from dpkg, falling back to the
// committed values where the machine has no dpkg record.
//
// The repository files the list is built from are required: when one is missing or has lost its
// form, the build fails naming it, rather than shipping a list that silently lacks its entries.

/** A repository file the library list needs is missing or unreadable, or has lost its form. */
export class LibrarySourceError extends Error {
  constructor(detail: string) {
    super(`About page library list: ${detail}`)
    this.name = 'LibrarySourceError'
  }
}

export const GROUP_HEADINGS = [
  'Bedienoberfläche',
  'Desktop-Rahmen und Systemdienste',
  'Laufzeit, Netzwerk, Serialisierung und Protokolle',
  'Speicherung und Kryptografie',
  'GDT und Laborverarbeitung',
]

const NPM_PURPOSES: Record<string, string> = {
  vue: 'Oberflächen-Framework der Bedienoberfläche.',
  'vue-router': 'Navigation zwischen den Seiten der Bedienoberfläche.',
  '@sentry/vue': 'Fehlerberichte der Bedienoberfläche.',
}

interface LockFile {
  packages: Record<string, { version?: string; license?: string; dependencies?: Record<string, string> }>
}

/** The front end's direct run-time dependencies as the lock file pins them. */
export function npmEntries(lockText: string, nodeModules: string | null): LibraryEntry[] {
  const { packages } = JSON.parse(lockText) as Partial<LockFile>
  const root = packages?.['']
  if (!packages || !root) throw new LibrarySourceError('package-lock.json has no "packages" table with the root package')
  const direct = Object.keys(root.dependencies ?? {}).sort()
  return direct.map((name) => {
    const pkg = packages[`node_modules/${name}`] ?? {}
    const entry: LibraryEntry = {
      name,
      version: pkg.version ?? 'unbekannt',
      purpose: NPM_PURPOSES[name] ?? 'Bibliothek der Bedienoberfläche.',
      license: pkg.license ?? 'unbekannt',
    }
    const text = nodeModules ? npmLicenseText(join(nodeModules, name)) : null
    if (text) entry.licenseText = text
    return entry
  })
}

function npmLicenseText(dir: string): string | null {
  if (!existsSync(dir)) return null
  const file = readdirSync(dir).find((f) => /^(licen[sc]e|copying)(\.(md|txt))?$/i.test(f))
  return file ? readFileSync(join(dir, file), 'utf8').trim() : null
}

/** The package names of the `packages=( … )` list in scripts/install-deps.sh. */
export function installedPackages(script: string): Set<string> {
  const m = /packages=\(([\s\S]*?)\)/.exec(script)
  if (!m) throw new LibrarySourceError('scripts/install-deps.sh has no packages=( … ) list')
  return new Set(m[1].split(/\s+/).filter((p) => p !== '' && !p.startsWith('#')))
}

interface Paragraph {
  fields: Record<string, string>
}

/** Paragraphs of a machine-readable Debian copyright file; continuation lines keep their text. */
export function parseCopyright(text: string): Paragraph[] {
  const out: Paragraph[] = []
  for (const block of text.split(/\n\s*\n/)) {
    const fields: Record<string, string> = {}
    let key: string | null = null
    for (const line of block.split('\n')) {
      const m = /^([A-Za-z-]+):\s?(.*)$/.exec(line)
      if (m && !line.startsWith(' ')) {
        key = m[1]
        fields[key] = m[2]
      } else if (key && line.startsWith(' ')) {
        const body = line.slice(1)
        fields[key] += `\n${body === '.' ? '' : body}`
      }
    }
    if (Object.keys(fields).length > 0) out.push({ fields })
  }
  return out
}

/**
 * The licence of the copyright paragraph for `files` ("*" by default) as an SPDX expression, with
 * the licence text the package ships. Null when the file is not in the machine-readable form.
 */
export function licenseFromCopyright(text: string, files = '*'): { license: string; text: string } | null {
  if (!text.startsWith('Format:')) return null
  const paragraphs = parseCopyright(text)
  const covering = paragraphs.find((p) => p.fields.Files?.split(/\s+/).includes(files))
  if (!covering?.fields.License) return null
  const [shortName, ...inline] = covering.fields.License.split('\n')
  const name = shortName.trim()
  const standalone = paragraphs.find((p) => !p.fields.Files && p.fields.License?.split('\n')[0].trim() === name)
  const body = (inline.length > 0 ? inline.join('\n') : (standalone?.fields.License.split('\n').slice(1).join('\n') ?? '')).trim()
  const copyright = covering.fields.Copyright?.trim()
  return {
    license: DEBIAN_TO_SPDX[name] ?? name,
    text: [copyright ? `Copyright: ${copyright}` : '', body].filter((s) => s !== '').join('\n\n'),
  }
}

/**
 * The texts of the stand-alone licence paragraphs of a machine-readable copyright file whose
 * licences occur in the SPDX expression `license`, with the copyright of the covering paragraph
 * ("*" by default). Null when the file is not in that form or no paragraph matches.
 */
export function licenseTextsFor(text: string, license: string, files = '*'): string | null {
  if (!text.startsWith('Format:')) return null
  const wanted = new Set(
    license
      .split(/\s+(?:AND|OR|WITH)\s+|[()]/)
      .map((s) => s.trim())
      .filter((s) => s !== ''),
  )
  const paragraphs = parseCopyright(text)
  const bodies: string[] = []
  for (const p of paragraphs) {
    if (p.fields.Files || !p.fields.License) continue
    const [shortName, ...body] = p.fields.License.split('\n')
    const name = shortName.trim()
    if (!wanted.has(DEBIAN_TO_SPDX[name] ?? name)) continue
    bodies.push(`${name}:\n${body.join('\n').trim()}`)
  }
  if (bodies.length === 0) return null
  const copyright = paragraphs.find((p) => p.fields.Files?.split(/\s+/).includes(files))?.fields.Copyright?.trim()
  return [copyright ? `Copyright: ${copyright}` : '', ...bodies].filter((s) => s !== '').join('\n\n')
}

export interface Dpkg {
  version(pkg: string): string | null
  copyright(pkg: string): string | null
}

export const systemDpkg: Dpkg = {
  version(pkg) {
    try {
      const out = execFileSync('dpkg-query', ['-W', '-f=${Status}\t${Version}', pkg], {
        encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'ignore'],
      })
      const [status, version] = out.split('\t')
      return status.endsWith('installed') && !status.includes('not-installed') && version ? version : null
    } catch {
      return null
    }
  },
  copyright(pkg) {
    const file = `/usr/share/doc/${pkg}/copyright`
    return existsSync(file) ? readFileSync(file, 'utf8') : null
  },
}

export function nativeEntry(lib: NativeLibrary, dpkg: Dpkg): LibraryEntry {
  const version = dpkg.version(lib.package)
  if (version === null) return { name: lib.name, version: lib.fallback.version, purpose: lib.purpose, license: lib.fallback.license }
  const copyright = dpkg.copyright(lib.package)
  const found = copyright ? licenseFromCopyright(copyright, lib.files) : null
  const entry: LibraryEntry = {
    name: lib.name,
    version,
    purpose: lib.purpose,
    license: lib.license ?? found?.license ?? lib.fallback.license,
  }
  // A fixed licence expression takes the texts of its own licences from the file, not those of the
  // paragraph that covers the package's other files.
  const curated = lib.license && copyright ? licenseTextsFor(copyright, lib.license, lib.files) : null
  if (curated) entry.licenseText = curated
  else if (found?.text && !lib.license) entry.licenseText = found.text
  else if (copyright) entry.licenseText = copyright.trim()
  return entry
}

function cmakeFiles(dir: string, out: string[] = []): string[] {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    if (e.name.startsWith('.') || e.name === 'node_modules' || e.name.startsWith('build') || e.name === 'ui') continue
    const path = join(dir, e.name)
    if (e.isDirectory()) cmakeFiles(path, out)
    else if (e.name === 'CMakeLists.txt' || e.name.endsWith('.cmake')) out.push(path)
  }
  return out
}

export interface Sources {
  lockText: string
  nodeModules: string | null
  installScript: string
  cmakeText: string
  dpkg: Dpkg
}

export function libraryGroups(src: Sources): LibraryGroup[] {
  const packages = installedPackages(src.installScript)
  const groups: LibraryEntry[][] = GROUP_HEADINGS.map(() => [])
  groups[0] = npmEntries(src.lockText, src.nodeModules)
  for (const lib of NATIVE_LIBRARIES) {
    if (!packages.has(lib.via ?? lib.package) || !lib.cmake.test(src.cmakeText)) continue
    groups[lib.group - 1].push(nativeEntry(lib, src.dpkg))
  }
  return GROUP_HEADINGS.map((heading, i) => ({ heading, entries: groups[i] })).filter((g) => g.entries.length > 0)
}

function requiredFile(root: string, ...path: string[]): string {
  const file = join(root, ...path)
  try {
    return readFileSync(file, 'utf8')
  } catch (e) {
    const reason = (e as NodeJS.ErrnoException).code === 'ENOENT' ? 'is missing' : `cannot be read (${String(e)})`
    throw new LibrarySourceError(`${path.join('/')} ${reason}: ${file}`)
  }
}

export function readSources(uiRoot: string, dpkg: Dpkg = systemDpkg): Sources {
  const repo = join(uiRoot, '..', '..', '..')
  const nodeModules = join(uiRoot, 'node_modules')
  const lockText = requiredFile(uiRoot, 'package-lock.json')
  const installScript = requiredFile(repo, 'scripts', 'install-deps.sh')
  // The top of the C++ build; the CMake files below it tell which native libraries it still uses.
  requiredFile(repo, 'CMakeLists.txt')
  return {
    lockText,
    nodeModules: existsSync(nodeModules) ? nodeModules : null,
    installScript,
    cmakeText: cmakeFiles(repo)
      .map((f) => readFileSync(f, 'utf8'))
      .join('\n'),
    dpkg,
  }
}

const ID = 'virtual:libraries'
const RESOLVED = `\0${ID}`

export function librariesPlugin(uiRoot: string): Plugin {
  return {
    name: 'velmor-libraries',
    resolveId: (id) => (id === ID ? RESOLVED : null),
    load(id) {
      if (id !== RESOLVED) return null
      return `export default ${JSON.stringify(libraryGroups(readSources(uiRoot)))}`
    },
  }
}
