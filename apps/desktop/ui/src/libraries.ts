import pkg from '../package.json'

// The front end's own direct libraries, taken from its package manifest when the bundle is built.
// The full list with purposes and licence texts of every part of the program comes with the
// About page's own work; this keeps the separate, lazily loaded module in place.

export interface LibraryEntry {
  name: string
  version: string
  purpose: string
  license: string
  licenseText?: string
}

export interface LibraryGroup {
  heading: string
  entries: LibraryEntry[]
}

const purposes: Record<string, string> = {
  vue: 'Oberflächen-Framework der Bedienoberfläche.',
  'vue-router': 'Navigation zwischen den Seiten der Bedienoberfläche.',
  '@sentry/vue': 'Fehlerberichte der Bedienoberfläche.',
}

export const libraryGroups: LibraryGroup[] = [
  {
    heading: 'Bedienoberfläche',
    entries: Object.entries(pkg.dependencies).map(([name, range]) => ({
      name,
      version: String(range).replace(/^[\^~]/, ''),
      purpose: purposes[name] ?? '',
      license: 'MIT',
    })),
  },
]
