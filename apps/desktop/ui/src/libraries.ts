// The About page's list of the libraries the program uses directly, generated when the bundle is
// built (see build/librariesPlugin.ts) and shipped as a script module of its own that is loaded on
// first use. The entries' form is the page's, and the build writes them in it.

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

export async function loadLibraryGroups(): Promise<LibraryGroup[]> {
  return (await import('virtual:libraries')).default
}
