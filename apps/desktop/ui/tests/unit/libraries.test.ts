import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import {
  installedPackages,
  libraryGroups,
  licenseFromCopyright,
  nativeEntry,
  npmEntries,
  readSources,
  type Dpkg,
} from '../../build/librariesPlugin'
import { NATIVE_LIBRARIES } from '../../build/nativeLibraries'

const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..')

const COPYRIGHT = `Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: util-linux

Files: *
Copyright: 1990 Someone
License: GPL-2+

Files: libuuid/*
Copyright: 1996 Theodore Ts'o.
License: BSD-3-clause

License: BSD-3-clause
 Redistribution and use in source and binary forms are permitted.
 .
 Second paragraph.

License: GPL-2+
 GPL text.
`

const noDpkg: Dpkg = { version: () => null, copyright: () => null }

describe('library list', () => {
  it('reads the licence of the covering copyright paragraph as SPDX with its text', () => {
    expect(licenseFromCopyright(COPYRIGHT, 'libuuid/*')).toEqual({
      license: 'BSD-3-Clause',
      text: "Copyright: 1996 Theodore Ts'o.\n\nRedistribution and use in source and binary forms are permitted.\n\nSecond paragraph.",
    })
    expect(licenseFromCopyright(COPYRIGHT)?.license).toBe('GPL-2.0-or-later')
    expect(licenseFromCopyright('This package was debianized by someone.')).toBeNull()
  })

  it('takes version and licence from dpkg, and the committed values without it', () => {
    const uuid = NATIVE_LIBRARIES.find((l) => l.name === 'libuuid')!
    const dpkg: Dpkg = { version: (p) => (p === 'uuid-dev' ? '9.9-1' : null), copyright: () => COPYRIGHT }
    expect(nativeEntry(uuid, dpkg)).toMatchObject({ name: 'libuuid', version: '9.9-1', license: 'BSD-3-Clause' })
    expect(nativeEntry(uuid, noDpkg)).toEqual({
      name: 'libuuid',
      version: uuid.fallback.version,
      purpose: uuid.purpose,
      license: 'BSD-3-Clause',
    })
  })

  it('lists the lock file’s direct dependencies and the C++ libraries the build installs and links', () => {
    const src = readSources(uiRoot, noDpkg)
    const groups = libraryGroups(src)
    expect(groups[0].heading).toBe('Bedienoberfläche')
    const lock = JSON.parse(readFileSync(join(uiRoot, 'package-lock.json'), 'utf8'))
    expect(groups[0].entries.map((e) => [e.name, e.version])).toEqual(
      Object.keys(lock.packages[''].dependencies)
        .sort()
        .map((n) => [n, lock.packages[`node_modules/${n}`].version]),
    )
    const names = groups.flatMap((g) => g.entries.map((e) => e.name))
    expect(names).toEqual(expect.arrayContaining(['SQLite', 'libsodium', 'libcurl', 'PCRE2']))
    for (const e of groups.flatMap((g) => g.entries)) expect(e.purpose).not.toBe('')

    // A package the install script no longer names, or that no CMake file uses, is left out.
    const without = libraryGroups({
      ...src,
      installScript: src.installScript.replace('libzip-dev', ''),
      cmakeText: src.cmakeText.replace(/SQLiteCpp/g, ''),
    })
    const left = without.flatMap((g) => g.entries.map((e) => e.name))
    expect(left).not.toContain('libzip')
    expect(left).not.toContain('SQLiteCpp')
    expect(installedPackages('packages=(\n  a b\n  c\n)\nother=(d)')).toEqual(new Set(['a', 'b', 'c']))
  })
})

describe('library list sources', () => {
  const repo = resolve(uiRoot, '../../..')
  // A copy of the files the list is built from, laid out as in the repository.
  function sandbox(): { root: string; ui: string } {
    const root = mkdtempSync(join(tmpdir(), 'velmor-libraries-'))
    const ui = join(root, 'apps', 'desktop', 'ui')
    mkdirSync(ui, { recursive: true })
    mkdirSync(join(root, 'scripts'))
    cpSync(join(uiRoot, 'package-lock.json'), join(ui, 'package-lock.json'))
    cpSync(join(repo, 'scripts', 'install-deps.sh'), join(root, 'scripts', 'install-deps.sh'))
    cpSync(join(repo, 'CMakeLists.txt'), join(root, 'CMakeLists.txt'))
    return { root, ui }
  }

  it('fails naming the file when one the list is built from is missing or has lost its form', () => {
    const cases: { name: string; damage: (root: string, ui: string) => void; message: RegExp }[] = [
      {
        name: 'no install script',
        damage: (root) => rmSync(join(root, 'scripts', 'install-deps.sh')),
        message: /scripts\/install-deps\.sh is missing/,
      },
      { name: 'no top-level CMake file', damage: (root) => rmSync(join(root, 'CMakeLists.txt')), message: /CMakeLists\.txt is missing/ },
      { name: 'no lock file', damage: (_, ui) => rmSync(join(ui, 'package-lock.json')), message: /package-lock\.json is missing/ },
      {
        name: 'install script without its list',
        damage: (root) => writeFileSync(join(root, 'scripts', 'install-deps.sh'), '#!/bin/sh\napt-get install -y libzip-dev\n'),
        message: /scripts\/install-deps\.sh has no packages=\( … \) list/,
      },
      {
        name: 'lock file of the old form',
        damage: (_, ui) => writeFileSync(join(ui, 'package-lock.json'), '{"lockfileVersion":1,"dependencies":{"vue":{"version":"3.0.0"}}}'),
        message: /package-lock\.json has no "packages" table/,
      },
    ]
    for (const c of cases) {
      const { root, ui } = sandbox()
      try {
        // Whole, the copy gives the list.
        expect(libraryGroups(readSources(ui, noDpkg)).length, c.name).toBeGreaterThan(1)
        c.damage(root, ui)
        expect(() => libraryGroups(readSources(ui, noDpkg)), c.name).toThrow(c.message)
        expect(() => libraryGroups(readSources(ui, noDpkg)), c.name).toThrow(/^About page library list: /)
      } finally {
        rmSync(root, { recursive: true, force: true })
      }
    }
    expect(npmEntries('{"packages":{"":{}}}', null)).toEqual([])
  })
})

describe('Libraries tab', () => {
  it('shows the fallback sentence for an entry without licence text, and the empty-list sentence', async () => {
    vi.resetModules()
    vi.doMock('virtual:libraries', () => ({
      default: [{ heading: 'Bedienoberfläche', entries: [{ name: 'x', version: '1', purpose: 'Zweck.', license: 'MIT' }] }],
    }))
    const Libraries = (await import('../../src/pages/about/Libraries.vue')).default
    const wrapper = mount(Libraries)
    await flushPromises()
    expect(wrapper.find('.lib-row').text()).toBe('x1Zweck.MIT')
    await wrapper.find('.collapsible-head').trigger('click')
    expect(wrapper.find('.collapsible-body').text()).toBe('Die Bibliothek liefert keinen Lizenztext mit. Lizenz: MIT')

    vi.resetModules()
    vi.doMock('virtual:libraries', () => ({ default: [] }))
    const Empty = (await import('../../src/pages/about/Libraries.vue')).default
    const empty = mount(Empty)
    await flushPromises()
    expect(empty.text()).toContain('Für diesen Build wurde keine Bibliotheksliste erzeugt.')
  })
})
