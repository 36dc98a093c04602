import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { paired, pairedLink } from '../fixtures/paired'
import { unpaired } from '../fixtures/unpaired'
import { configUnreadable } from '../fixtures/configUnreadable'
import type { Fixtures } from '../support/fakeCore'
import { SIZES, browserSession, calls, nextFrames, screenshot, setFixture } from './harness'

const session = browserSession()
const open = session.open

const heading = (page: Page) => page.locator('.content h1').first()

describe('navigation', () => {
  it('walks every sidebar entry, the settings and about tabs, with the shared indicators', async () => {
    const page = await open(paired)
    await expect.poll(() => heading(page).textContent()).toBe('Übersicht')
    const nav = page.locator('.nav .nav-entry')
    await expect.poll(() => nav.allInnerTexts()).toEqual(['Übersicht', 'Aufträge', 'Ergebnisse\n3', 'Geräte', 'Accounts', 'Einstellungen'])
    expect(await page.getByTestId('connection').innerText()).toBe('Teilweise verbunden')
    expect(await page.locator('.update-entry').innerText()).toBe('Neue Version 1.2.0\nHerunterladen')

    for (const [label, path, title] of [
      ['Aufträge', '/jobs', 'Aufträge'],
      ['Ergebnisse', '/results', 'Ergebnisse'],
      ['Geräte', '/devices', 'Geräte'],
      ['Accounts', '/accounts', 'Accounts'],
      ['Einstellungen', '/settings/general', 'Einstellungen'],
      ['Übersicht', '/', 'Übersicht'],
    ]) {
      await nav.filter({ hasText: label }).click()
      await expect.poll(() => page.evaluate(() => location.hash)).toBe(`#${path}`)
      expect(await heading(page).textContent()).toBe(title)
      expect(await page.locator('.nav-current').first().innerText()).toContain(label)
    }

    await nav.filter({ hasText: 'Einstellungen' }).click()
    await page.locator('.tab', { hasText: 'Diagnose' }).click()
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/settings/diagnostics')
    expect(await page.locator('.nav-current').innerText()).toBe('Einstellungen')
    expect(await page.locator('.tab-active').innerText()).toBe('Diagnose')

    await page.getByText('Über die App').click()
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/about/general')
    await page.locator('.tab', { hasText: 'Software' }).click()
    await expect.poll(() => page.locator('.content .collapsible').count()).toBeGreaterThan(0)
    expect(await page.locator('.nav-current').innerText()).toBe('Über die App')

    // The update entry downloads, is disabled while it runs and then offers the restart.
    await page.locator('.update-entry').click()
    await expect.poll(() => page.locator('.update-entry').innerText()).toBe('Neue Version 1.2.0\nWird geladen …')
    expect(await page.locator('.update-entry').isDisabled()).toBe(true)
    await expect.poll(() => page.locator('.update-entry').innerText()).toBe('Neue Version 1.2.0\nJetzt neu starten')
    expect(await calls(page, 'check_for_update_now')).toEqual([{ cmd: 'check_for_update_now', args: { download: true } }])

    for (const size of SIZES) {
      await page.setViewportSize(size)
      await page.goto(`${session.origin}/#/`)
      await expect.poll(() => heading(page).textContent()).toBe('Übersicht')
      await screenshot(page, 'overview')
    }
    // The window never scrolls; the content area does on its own.
    expect(await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight)).toBe(true)
    await page.context().close()
  })
})

describe('pairing', () => {
  it('shows the code, copies it, opens the browser and moves to the overview on approval', async () => {
    const page = await open(unpaired, '/jobs')
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/pairing')
    expect(await page.locator('.sidebar').count()).toBe(0)
    await expect.poll(() => page.getByTestId('user-code').textContent()).toBe('WDJB-MJHT')
    expect(await page.locator('.pairing-card h1').textContent()).toBe('Velmor Daveziz')
    expect(await page.locator('.pairing-card .subtitle').textContent()).toBe('Verbindung mit Velmor herstellen')

    // The copy sign is drawn, so it shows without any particular font: no text, a 16-pixel icon.
    const copyButton = page.locator('.copy-button')
    expect((await copyButton.textContent())?.trim()).toBe('')
    expect(await copyButton.locator('svg').getAttribute('data-icon')).toBe('copy')
    expect(await copyButton.locator('svg').boundingBox()).toMatchObject({ width: 16, height: 16 })
    await page.getByRole('button', { name: 'Code kopieren' }).click()
    await expect.poll(() => page.locator('.copy-button').getAttribute('aria-label')).toBe('Kopiert')
    expect(await copyButton.locator('svg').getAttribute('data-icon')).toBe('copied')
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('WDJB-MJHT')

    await page.getByRole('button', { name: 'Im Browser öffnen' }).click()
    await expect.poll(() => page.getByText('Die Aktivierungsseite wurde im Browser geöffnet.').count()).toBe(1)
    expect(await calls(page, 'plugin:opener|open_url')).toEqual([
      { cmd: 'plugin:opener|open_url', args: { url: 'https://velmor.example/device?user_code=WDJB-MJHT' } },
    ])
    for (const size of SIZES) {
      await page.setViewportSize(size)
      await screenshot(page, 'pairing')
    }

    // Approval: the poll also makes the installation paired.
    await setFixture(page, 'poll_activation', { ok: { status: 'approved' }, set: { get_link_status: { ok: pairedLink } } })
    await expect.poll(() => page.evaluate(() => location.hash), { timeout: 20000 }).toBe('#/')
    expect(await page.locator('.sidebar').count()).toBe(1)
    await page.context().close()
  })

  it('a denied activation shows the banner, and "Erneut versuchen" starts a new one', async () => {
    const fixtures: Fixtures = { ...unpaired, poll_activation: { ok: { status: 'denied' } } }
    const page = await open(fixtures, '/pairing', SIZES[1])
    await expect.poll(() => page.getByRole('alert').textContent(), { timeout: 20000 }).toBe('Die Aktivierung wurde abgelehnt.')
    await screenshot(page, 'pairing-denied')
    await page.getByRole('button', { name: 'Erneut versuchen' }).click()
    await expect.poll(async () => (await calls(page, 'start_device_authorization')).length).toBe(2)
    await page.context().close()
  })
})

describe('unreadable configuration', () => {
  it('names the cause before any pairing, and the reset from there leads to a fresh pairing', async () => {
    const page = await open(configUnreadable, '/jobs')
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/config-problem')
    expect(await page.locator('.sidebar').count()).toBe(0)
    const card = page.locator('.config-problem')
    expect(await card.locator('h1').textContent()).toBe('Gespeicherte Daten nicht lesbar')
    await expect
      .poll(() => card.locator('.config-problem-cause').innerText())
      .toBe('Ursache: Schlüsselfehler: Schlüssel fehlt für vorhandene Konfigurationsdatei')
    expect(await card.innerText()).toContain('Schlüsselbund wiederherstellen:')
    expect(await card.innerText()).toContain('Lokal zurücksetzen:')
    for (const size of SIZES) {
      await page.setViewportSize(size)
      await screenshot(page, 'config-problem')
    }
    expect(await calls(page, 'start_device_authorization')).toEqual([])

    await page.getByRole('button', { name: 'Velmor Daveziz zurücksetzen' }).click()
    const dialog = page.getByRole('dialog', { name: 'Velmor Daveziz zurücksetzen?' })
    await expect.poll(() => dialog.locator('p').first().innerText()).toBe('0 offene Aufträge, 3 noch nicht hochgeladene Ergebnisse.')
    await screenshot(page, 'config-problem-confirm')
    expect(await calls(page, 'start_device_authorization')).toEqual([])
    await dialog.getByRole('button', { name: 'Zurücksetzen' }).click()
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/pairing')
    await expect.poll(() => page.getByTestId('user-code').textContent()).toBe('WDJB-MJHT')
    expect((await calls(page, 'reset_all_local_data')).length).toBe(1)
    expect((await calls(page, 'start_device_authorization')).length).toBe(1)
    await page.context().close()
  })
})

describe('jobs table', () => {
  it('pages, searches, filters and sorts with the mouse; the row menu works with keys and closes on scroll', async () => {
    const page = await open(paired, '/jobs')
    const rows = page.locator('tbody tr')
    await expect.poll(() => rows.count()).toBe(25)
    expect(await page.locator('.pager-text').innerText()).toBe('Seite 1 von 2')
    expect(await page.locator('thead th').allInnerTexts()).toEqual([
      'Zeitpunkt↓',
      'Account',
      'Art',
      'Patient',
      'Geburtsdatum',
      'Status',
      'Fehler',
      '',
    ])
    await page.getByRole('button', { name: 'Weiter' }).click()
    expect(await page.locator('.pager-text').innerText()).toBe('Seite 2 von 2')
    expect(await rows.count()).toBe(5)

    // Searching returns to page 1 and finds the raw and the formatted birth date.
    await page.locator('#job-search').fill('1980-03-04')
    await expect.poll(() => rows.count()).toBe(1)
    expect(await page.locator('.pager').count()).toBe(0)
    await page.locator('#job-search').fill('02.02.1951')
    await expect.poll(() => rows.count()).toBe(1)
    await page.locator('#job-search').fill('niemand')
    await expect.poll(() => page.locator('.empty-state').innerText()).toBe('Keine Aufträge zu dieser Auswahl.')
    await page.getByRole('button', { name: 'Filter zurücksetzen' }).click()
    await expect.poll(() => rows.count()).toBe(25)

    await page.locator('#job-status-filter').selectOption({ label: 'Fehlgeschlagen' })
    await expect.poll(() => rows.count()).toBe(4)
    expect(await page.locator('tbody tr.row-error').count()).toBe(4)
    await page.locator('#job-status-filter').selectOption('')

    await page.locator('thead button', { hasText: 'Patient' }).click()
    await expect.poll(() => page.locator('tbody tr td:nth-child(4)').first().innerText()).toBe('—')
    expect(await page.locator('thead th[aria-sort="ascending"]').innerText()).toBe('Patient↑')

    // The row menu by keyboard: open with Enter, move, choose.
    await page.locator('thead button', { hasText: 'Zeitpunkt' }).click()
    const trigger = page.locator('tbody tr').first().locator('.menu-trigger')
    for (const size of SIZES) {
      // A resize closes an open menu, so it is opened anew at each size, once the resize event
      // (it arrives with the next frames) has passed.
      await page.setViewportSize(size)
      await nextFrames(page)
      await trigger.focus()
      await page.keyboard.press('Enter')
      await expect.poll(() => page.getByRole('menu').count()).toBe(1)
      await screenshot(page, 'jobs-menu')
      await page.keyboard.press('Escape')
      await expect.poll(() => page.getByRole('menu').count()).toBe(0)
      expect(await page.evaluate(() => document.activeElement?.classList.contains('menu-trigger'))).toBe(true)
    }
    await page.setViewportSize(SIZES[0])
    await nextFrames(page)
    await trigger.focus()
    await page.keyboard.press('Enter')
    await expect.poll(() => page.getByRole('menu').count()).toBe(1)
    await page.keyboard.press('ArrowDown')
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Export-Datei im Ordner anzeigen')
    await page.keyboard.press('Enter')
    await expect.poll(async () => (await calls(page, 'reveal_job_file')).length).toBe(1)
    const [reveal] = await calls(page, 'reveal_job_file')
    expect(reveal.args).toEqual({ jobId: expect.stringMatching(/^7d0c1a52-/) })
    expect(await page.getByRole('menu').count()).toBe(0)

    // Near the bottom of the window the menu opens upwards; a scroll closes it.
    await page.setViewportSize(SIZES[1])
    const last = page.locator('tbody tr').last().locator('.menu-trigger')
    await last.evaluate((el) => {
      // Bring the trigger into view (the narrow table scrolls sideways) and to about 10 px above
      // the window's bottom edge, so that the click itself scrolls nothing.
      el.scrollIntoView({ block: 'end', inline: 'end' })
      const content = document.querySelector('.content')!
      content.scrollTop += el.getBoundingClientRect().bottom - (window.innerHeight - 10)
    })
    // Scroll events arrive with the next frames; the menu is opened after them.
    await nextFrames(page)
    await last.click()
    const box = await page.getByRole('menu').boundingBox()
    const tbox = await last.boundingBox()
    expect(box!.y + box!.height).toBeLessThanOrEqual(tbox!.y)
    expect(box!.x).toBeGreaterThanOrEqual(8)
    await page.locator('.content').evaluate((el) => el.scrollBy(0, -100))
    await expect.poll(() => page.getByRole('menu').count()).toBe(0)
    await page.context().close()
  })
})
