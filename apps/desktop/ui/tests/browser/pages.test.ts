import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import type { AccountRow } from '../../src/api'
import type { AnswerOf } from '../support/commands'
import { linkUnpaired } from '../support/records'
import { SIZES, browserSession, calls, count, nextFrames, screenshot, setFixture } from './harness'
import { accounts, appInfo, linkStatus, now, pageFixtures, results } from './pageFixtures'

// Walks of every page against the built bundle, each through its main paths, its error answers
// and the edge cases that matter, with the fake core of the harness answering.

const session = browserSession()
const open = session.open

const LONG = { timeout: 20000 }
const text = (page: Page, selector: string) => page.locator(selector).first().innerText()

/**
 * Opens a row's menu. The trigger is scrolled into view first and the scroll events are let
 * through (they arrive with the next frames), since any scroll closes an open menu.
 */
async function openMenu(page: Page, row: ReturnType<Page['locator']>) {
  const trigger = row.locator('.menu-trigger')
  await trigger.scrollIntoViewIfNeeded()
  await nextFrames(page)
  await trigger.click()
  await page.getByRole('menuitem').first().waitFor()
}

describe('every page at both sizes', () => {
  it('renders its heading and content for the screenshots', async () => {
    const pages: [string, string, string][] = [
      ['/', 'Übersicht', 'overview-page'],
      ['/jobs', 'Aufträge', 'jobs'],
      ['/results', 'Ergebnisse', 'results'],
      ['/devices', 'Geräte', 'devices'],
      ['/accounts', 'Accounts', 'accounts'],
      ['/settings/general', 'Einstellungen', 'settings-general'],
      ['/settings/lab', 'Einstellungen', 'settings-lab'],
      ['/settings/retention', 'Einstellungen', 'settings-retention'],
      ['/settings/diagnostics', 'Einstellungen', 'settings-diagnostics'],
      ['/settings/danger', 'Einstellungen', 'settings-danger'],
      ['/about/general', 'Über die App', 'about-general'],
      ['/about/libraries', 'Über die App', 'about-libraries'],
    ]
    const page = await open(pageFixtures(), '/')
    for (const size of SIZES) {
      await page.setViewportSize(size)
      for (const [path, heading, name] of pages) {
        await page.goto(`${session.origin}/#${path}`)
        await expect.poll(() => text(page, '.content h1')).toBe(heading)
        // Each page's content has arrived (a table row, a card or a field) before the picture.
        await page.locator('.content tbody tr, .content .card').first().waitFor()
        await page.waitForTimeout(150)
        await screenshot(page, name)
      }
    }
    await page.context().close()
  })
})

describe('overview', () => {
  it('shows engine, update row, counters and one card per account with its banners and actions', async () => {
    const page = await open(pageFixtures(), '/')
    await expect.poll(() => page.getByTestId('engine-badge').innerText()).toBe('Engine: Läuft')
    expect(await text(page, '.action-row-title')).toBe('Update verfügbar')
    expect(await text(page, '.action-row-subtitle')).toBe('Version 1.2.0 kann jetzt geladen werden.')
    await expect
      .poll(() => page.getByTestId('counters').innerText())
      .toBe('Offene Aufträge\n4\nNicht hochgeladene Ergebnisse\n2\nAufträge (letzte 24 Stunden)\n17\nFehler (letzte 24 Stunden)\n1')
    const cards = page.getByTestId('account-card')
    await expect.poll(() => cards.count()).toBe(3)
    const nord = cards.nth(0)
    expect(await nord.locator('.card-head').innerText()).toBe('Praxis Nord\nVerbunden')
    expect(await nord.locator('.stat-row').allInnerTexts()).toEqual([
      'Letzte Verbindung\nvor 1 Minute',
      'Letzter Datentransfer\nvor 1 Stunde',
      'Offene Aufträge\n3',
      'Nicht hochgeladene Ergebnisse\n2',
    ])
    expect(await nord.locator('.stat-value').first().getAttribute('title')).toMatch(/^\d{2}\.\d{2}\.\d{2}, \d{2}:\d{2}$/)

    // Revoked: error badge and banner; "Neu aktivieren" opens the pairing dialog and sends nothing.
    const sued = cards.nth(1)
    expect(await sued.locator('.tone-badge').getAttribute('class')).toContain('tone-error')
    expect(await sued.locator('.banner').innerText()).toBe('Praxis Süd: Die Kopplung wurde widerrufen. Bitte erneut pairen.')
    await sued.getByRole('button', { name: 'Neu aktivieren' }).click()
    await expect.poll(() => page.getByRole('dialog', { name: 'Account verbinden' }).count()).toBe(1)
    await page.getByRole('dialog').getByRole('button', { name: 'Abbrechen' }).click()
    expect(await count(page, 'reconnect_account')).toBe(0)

    // No cloud name yet: neutral badge; its refused reconnect shows the core's text in its card only.
    const west = cards.nth(2)
    expect(await west.locator('.card-title').innerText()).toBe('Account wird geladen')
    expect(await west.locator('.tone-badge').getAttribute('class')).toContain('tone-neutral')
    expect(await west.locator('.stat-value').allInnerTexts()).toEqual(['noch nicht verbunden', 'noch keine Daten', '0', '0'])
    await west.getByRole('button', { name: 'Erneut verbinden' }).click()
    await expect.poll(() => west.getByRole('alert').innerText()).toBe('Für diesen Account besteht keine Bindung')
    expect(await page.getByRole('alert').count()).toBe(1)
    expect((await calls(page, 'reconnect_account'))[0].args).toEqual({ tenantId: 't-labor-west' })
    expect(await text(page, '.page-hint')).toBe('Aktualisiert automatisch alle 3 Sekunden.')

    await page.context().close()
  })

  it('an account whose tokens the cloud refused for good stays, with its warning and the way to activate it again', async () => {
    const waiting: AccountRow[] = [{ ...accounts()[0], connected: false, connecting: false, last_exit: 'reonboarding_required' }]
    const page = await open(
      pageFixtures({ get_link_status: { ok: { ...linkStatus(waiting), engine_running: false } }, list_accounts: { ok: waiting } }),
      '/',
    )
    const card = page.getByTestId('account-card')
    await expect.poll(() => card.count()).toBe(1)
    // With every account waiting for its new activation the engine has ended, and the page says so.
    const engine = page.getByTestId('engine-badge')
    expect(await engine.innerText()).toBe('Engine: Gestoppt')
    expect(await engine.getAttribute('class')).toContain('tone-warn')
    expect(await card.locator('.card-head').innerText()).toBe('Praxis Nord\nNeu-Aktivierung nötig\nNeu aktivieren')
    expect(await card.locator('.tone-badge').getAttribute('class')).toContain('tone-warn')
    const banner = card.locator('.banner')
    expect(await banner.innerText()).toBe('Praxis Nord: Neu-Aktivierung nötig. Gepufferte Ergebnisse bleiben erhalten.')
    expect(await banner.getAttribute('class')).toContain('banner-warn')
    expect(await page.getByTestId('connection').innerText()).toBe('Neu-Aktivierung nötig')
    await card.getByRole('button', { name: 'Neu aktivieren' }).click()
    await expect.poll(() => page.getByRole('dialog', { name: 'Account verbinden' }).count()).toBe(1)
    await page.getByRole('dialog').getByRole('button', { name: 'Abbrechen' }).click()
    expect(await count(page, 'reconnect_account')).toBe(0)

    // The accounts page offers the same way back; the window never falls back to the pairing page.
    await page.evaluate(() => (location.hash = '#/accounts'))
    const row = page.locator('tbody tr')
    await expect.poll(() => row.count(), LONG).toBe(1)
    expect(await row.locator('.tone-badge').innerText()).toBe('Neu-Aktivierung nötig')
    await openMenu(page, row)
    expect(await page.getByRole('menuitem').allInnerTexts()).toEqual(['Neu aktivieren', 'Account abmelden'])
    await page.getByRole('menuitem', { name: 'Neu aktivieren' }).click()
    await expect.poll(() => page.getByRole('dialog', { name: 'Account verbinden' }).count()).toBe(1)
    expect(await count(page, 'reconnect_account')).toBe(0)
    expect(await page.evaluate(() => location.hash)).toBe('#/accounts')
    await page.context().close()
  })

  it('cards keep their places across polls whose account order differs; an account new to the page comes last', async () => {
    const [nord, sued, west] = accounts()
    const neu: AccountRow = { ...nord, tenant_id: 't-praxis-neu', company_name: 'Praxis Neu' }
    const answers = [
      [nord, sued, west],
      [west, nord, sued],
      [sued, west, nord],
      [neu, sued, nord, west],
    ]
    const page = await open(pageFixtures({ get_link_status: answers.map((list) => ({ ok: linkStatus(list) })) }), '/')
    const titles = () => page.locator('[data-testid="account-card"] .card-title').allInnerTexts()
    const shown: string[][] = []
    for (let polls = 1; polls <= answers.length; polls++) {
      await expect.poll(() => count(page, 'get_link_status'), LONG).toBeGreaterThanOrEqual(polls)
      await nextFrames(page)
      shown.push(await titles())
    }
    await expect.poll(titles).toHaveLength(4)
    // The first answers may both have come before the page's first picture: the order it first
    // showed stays, through every later order.
    const first = shown[0]
    expect(first).toHaveLength(3)
    for (const order of shown) expect(order.slice(0, 3)).toEqual(first)
    expect(await titles()).toEqual([...first, 'Praxis Neu'])
    await page.context().close()
  })

  it("ages that advance and counters that change replace their text, never a text node's data in place", async () => {
    // The window's web view runs its screen-refresh timer for many frames after a text node's data
    // changes in place, where a replaced text is painted once; ages in seconds change every beat.
    const young = accounts().map((a) => ({ ...a, last_daveziz_at: now() - 2, last_transfer_at: now() - 3 }))
    const page = await open(pageFixtures({ get_link_status: { ok: linkStatus(young) }, list_accounts: { ok: young } }), '/')
    const ages = page.locator('[data-testid="account-card"] .stat-value').first()
    await expect.poll(() => ages.innerText()).toMatch(/^(gerade eben|vor \d+ Sekunden)$/)
    const before = await ages.innerText()
    await page.evaluate(() => {
      const seen = { data: 0 }
      ;(window as unknown as { __seen: typeof seen }).__seen = seen
      new MutationObserver((records) => (seen.data += records.filter((r) => r.type === 'characterData').length)).observe(document.body, {
        characterData: true,
        subtree: true,
      })
    })
    // A counter that changes is written the same way.
    await setFixture(page, 'get_overview_counters', {
      ok: { open_jobs: 5, pending_results: 2, jobs_last_24h: 18, failed_last_24h: 1, per_account: [] },
    })
    await expect.poll(() => ages.innerText(), LONG).not.toBe(before)
    await expect.poll(() => text(page, '[data-testid="counters"] .stat-value'), LONG).toBe('5')
    await page.waitForTimeout(3500)
    expect(await page.evaluate(() => (window as unknown as { __seen: { data: number } }).__seen.data)).toBe(0)
    await page.context().close()
  })

  it('a failed update shows its message, and the row leads to the diagnostics tab', async () => {
    const page = await open(
      pageFixtures({ get_update_status: { ok: { state: 'failed', version: null, message: 'Signatur ungültig' } } }),
      '/',
      SIZES[1],
    )
    await expect.poll(() => text(page, '.action-row-title')).toBe('Aktualisierung fehlgeschlagen')
    expect(await text(page, '.action-row-subtitle')).toBe('Signatur ungültig')
    await page.locator('.action-row-button').click()
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/settings/diagnostics')
    await page.context().close()
  })
})

describe('accounts', () => {
  it('lists accounts with their menus, previews and confirms a logout, and recovers from a failed load', async () => {
    const page = await open(pageFixtures({ list_accounts: [{ err: 'Konfigurationsfehler: kaputt' }, { ok: accounts() }] }), '/accounts')
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('Konfigurationsfehler: kaputt')
    const rows = page.locator('tbody tr')
    await expect.poll(() => rows.count(), LONG).toBe(3)
    expect(await page.locator('thead th').allInnerTexts()).toEqual([
      'Account',
      'Status',
      'Gerät',
      'Geräte-ID',
      'Verbunden seit',
      'Letzte Verbindung',
      'Letzter Datentransfer↓',
      'Offene Aufträge',
      '',
    ])
    // Newest transfer first; accounts that never transferred sort as 0, last.
    expect(await page.locator('tbody tr td:first-child').allInnerTexts()).toEqual(['Praxis Nord', 'Praxis Süd', 'Account wird geladen'])
    expect(await rows.nth(2).innerText()).toContain('unbekannt')

    const menuOf = async (i: number) => {
      await openMenu(page, rows.nth(i))
      const entries = await page.getByRole('menuitem').allInnerTexts()
      await page.keyboard.press('Escape')
      return entries
    }
    expect(await menuOf(0)).toEqual(['Jetzt abrufen', 'Account abmelden'])
    expect(await menuOf(1)).toEqual(['Neu aktivieren', 'Account abmelden'])
    expect(await menuOf(2)).toEqual(['Erneut verbinden', 'Account abmelden'])

    // A failed preview opens nothing and shows its text above the table.
    await setFixture(page, 'account_logout_preview', { err: 'SQLite-Fehler: gesperrt' })
    await openMenu(page, rows.nth(0))
    await page.getByRole('menuitem', { name: 'Account abmelden' }).click()
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('SQLite-Fehler: gesperrt')
    expect(await page.getByRole('dialog').count()).toBe(0)

    await setFixture(page, 'account_logout_preview', { ok: { open_jobs: 2, pending_results: 1 } })
    await openMenu(page, rows.nth(0))
    await page.getByRole('menuitem', { name: 'Account abmelden' }).click()
    const dialog = page.getByRole('dialog', { name: 'Account abmelden?' })
    await expect
      .poll(() => dialog.locator('p').first().innerText())
      .toBe('Praxis Nord: 2 offene Aufträge, 1 noch nicht hochgeladene Ergebnisse.')
    await screenshot(page, 'accounts-logout')
    await dialog.getByRole('button', { name: 'Abmelden' }).click()
    await expect.poll(() => dialog.count()).toBe(0)
    expect((await calls(page, 'logout_account'))[0].args).toEqual({ tenantId: 't-praxis-nord' })

    // "Neu aktivieren" opens the pairing dialog without a command.
    const before = await count(page, 'reconnect_account')
    await openMenu(page, rows.nth(1))
    await page.getByRole('menuitem', { name: 'Neu aktivieren' }).click()
    await expect.poll(() => page.getByRole('dialog', { name: 'Account verbinden' }).count()).toBe(1)
    expect(await count(page, 'reconnect_account')).toBe(before)

    // The search filters by account and device name.
    await page.getByRole('dialog').getByRole('button', { name: 'Abbrechen' }).click()
    await page.locator('#account-search').fill('zzz')
    await expect.poll(() => text(page, '.empty-state')).toBe('Kein Account zu dieser Suche.')
    await page.context().close()
  })

  it('without accounts shows the hint to connect one', async () => {
    const page = await open(pageFixtures({ list_accounts: { ok: [] } }), '/accounts', SIZES[1])
    await expect
      .poll(() => text(page, '.empty-state'))
      .toBe('Noch kein Account verbunden. Über „+ Account verbinden“ lässt sich ein Velmor-Account hinzufügen.')
    await page.context().close()
  })
})

describe('at 1024 x 768', () => {
  // The smallest window the program is made for: the lists fit without a sideways scroll bar, values
  // (times, numbers, badges) stay on one line, and the search field shows its whole placeholder.
  async function fits(page: Page) {
    await page.locator('.content tbody tr').first().waitFor()
    await nextFrames(page)
    return page.evaluate(() => {
      const overflow = (e: Element | null) => (e === null ? 0 : e.scrollWidth - e.clientWidth)
      const input = document.querySelector('.filter-search input') as HTMLInputElement
      const style = getComputedStyle(input)
      const context = document.createElement('canvas').getContext('2d')!
      context.font = style.font
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
      // A value on one line is less than one and a half lines of its cell high.
      const broken = [...document.querySelectorAll('td.cell-nowrap')].filter((cell) => {
        const range = document.createRange()
        range.selectNodeContents(cell)
        return range.getBoundingClientRect().height > 1.5 * 1.2 * parseFloat(getComputedStyle(cell).fontSize)
      })
      return {
        sideways: [overflow(document.querySelector('.content')), overflow(document.querySelector('.table-scroll'))],
        placeholderCut: context.measureText(input.placeholder).width > room,
        values: document.querySelectorAll('td.cell-nowrap').length,
        broken: broken.map((cell) => cell.textContent),
      }
    })
  }

  it('accounts and results fit without a sideways scroll bar', async () => {
    const list: AccountRow[] = [
      ...accounts(),
      ...[1, 2, 3].map((n) => ({
        ...accounts()[0],
        tenant_id: `t-praxis-${n}`,
        company_name: `Gemeinschaftspraxis Nummer ${n}`,
        device_name: `Empfangsrechner ${n}`,
        device_id: 1000 + n,
      })),
    ]
    const size = { width: 1024, height: 768 }
    const page = await open(pageFixtures({ get_link_status: { ok: linkStatus(list) }, list_accounts: { ok: list } }), '/accounts', size)
    for (const path of ['/accounts', '/results']) {
      await page.evaluate((p) => (location.hash = `#${p}`), path)
      const result = await fits(page)
      expect(result, path).toEqual({ sideways: [0, 0], placeholderCut: false, values: result.values, broken: [] })
      expect(result.values, path).toBeGreaterThan(0)
      await screenshot(page, `narrow${path.replace('/', '-')}`)
    }
    await page.context().close()
  })
})

describe('settings', () => {
  it('general: the core refuses values and switches, update checks give their hints', async () => {
    const page = await open(
      pageFixtures({
        get_update_status: { ok: { state: 'idle', version: null, message: null } },
        set_poll_interval_seconds: { err: 'Abrufintervall muss zwischen 15 und 120 Sekunden liegen (angegeben: 5)' },
        set_autostart: { err: 'Autostart-Eintrag nicht schreibbar' },
        set_update_channel: { err: 'Konfigurationsfehler: voll' },
        check_for_update_now: [
          { ok: null },
          { ok: { state: 'idle', version: null, message: null } },
          { ok: { state: 'available', version: '1.2.0', message: null } },
        ],
      }),
      '/settings/general',
    )
    await expect.poll(() => page.locator('#poll-interval-seconds').inputValue()).toBe('30')
    await page.locator('#poll-interval-seconds').fill('5')
    await page.locator('#poll-interval-seconds').press('Tab')
    await expect.poll(() => text(page, '.field-error')).toBe('Abrufintervall muss zwischen 15 und 120 Sekunden liegen (angegeben: 5)')
    expect((await calls(page, 'set_poll_interval_seconds'))[0].args).toEqual({ seconds: 5 })
    expect(await page.locator('#poll-interval-seconds').inputValue()).toBe('5')

    const autostart = page.getByRole('switch').first()
    await autostart.click()
    await expect.poll(() => page.getByText('Autostart-Eintrag nicht schreibbar').count()).toBe(1)
    expect(await autostart.isChecked()).toBe(false)
    expect((await calls(page, 'set_autostart'))[0].args).toEqual({ enabled: true })

    await page.locator('#update-channel').selectOption('beta')
    await expect.poll(() => page.getByText('Konfigurationsfehler: voll').count()).toBe(1)
    expect(await page.locator('#update-channel').inputValue()).toBe('beta')

    const check = page.getByRole('button', { name: 'Nach Updates suchen' })
    await check.click()
    await expect.poll(() => page.getByTestId('update-hint').innerText()).toBe('Eine Prüfung läuft bereits.')
    await expect.poll(() => page.getByTestId('update-hint').count(), LONG).toBe(0)
    await check.click()
    await expect.poll(() => page.getByTestId('update-hint').innerText()).toBe('Kein Update verfügbar.')
    await check.click()
    await expect.poll(() => page.getByTestId('update-hint').innerText()).toBe('Version 1.2.0 ist verfügbar.\nHerunterladen')
    await page.waitForTimeout(3500)
    expect(await page.getByTestId('update-hint').innerText()).toBe('Version 1.2.0 ist verfügbar.\nHerunterladen')
    expect((await calls(page, 'check_for_update_now')).map((c) => c.args)).toEqual([
      { download: false },
      { download: false },
      { download: false },
    ])
    await page.context().close()
  })

  it('lab: targets offered by shares and connector kind; a choice is sent and its refusal shown', async () => {
    const page = await open(pageFixtures({ set_lab_request_target: { err: 'Gerät d-ekg ist kein GDT-Gerät' } }), '/settings/lab')
    await expect.poll(() => page.getByTestId('lab-card').count()).toBe(3)
    const options = (id: string) => page.locator(`#lab-target-${id} option`).allInnerTexts()
    expect(await options('t-praxis-nord')).toEqual(['kein Ziel', 'EKG Raum 2'])
    expect(await options('t-praxis-sued')).toEqual(['kein Ziel', 'Spirometer'])
    // Among several accounts, one without cloud data gets no device.
    expect(await options('t-labor-west')).toEqual(['kein Ziel'])
    expect(await page.locator('#lab-target-t-praxis-nord').inputValue()).toBe('d-ekg')
    await page.locator('#lab-target-t-praxis-nord').selectOption('')
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('Gerät d-ekg ist kein GDT-Gerät')
    expect((await calls(page, 'set_lab_request_target'))[0].args).toEqual({ tenantId: 't-praxis-nord', deviceId: null })
    expect(await count(page, 'list_accounts')).toBeGreaterThanOrEqual(2)
    await page.context().close()
  })

  it('lab: a single account without cloud data may take every GDT device', async () => {
    const lone = { ...accounts()[2] }
    const page = await open(pageFixtures({ list_accounts: { ok: [lone] }, get_link_status: { ok: linkStatus([lone]) } }), '/settings/lab')
    await expect
      .poll(() => page.locator('#lab-target-t-labor-west option').allInnerTexts())
      .toEqual(['kein Ziel', 'EKG Raum 2', 'Spirometer'])
    await page.context().close()
  })

  it('retention: a cleared field sends 0 and shows the core text; the archive opens', async () => {
    const page = await open(
      pageFixtures({ set_retention_hours: { err: 'Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: 0)' } }),
      '/settings/retention',
    )
    await expect.poll(() => page.locator('#retention-hours').inputValue()).toBe('48')
    expect(await page.locator('#result-retention-days').inputValue()).toBe('90')
    await page.locator('#retention-hours').fill('')
    await page.locator('#retention-hours').press('Tab')
    await expect.poll(() => text(page, '.field-error')).toBe('Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: 0)')
    expect((await calls(page, 'set_retention_hours'))[0].args).toEqual({ hours: 0 })
    await page.getByRole('button', { name: 'Archiv öffnen' }).click()
    await expect.poll(() => count(page, 'open_archive_folder')).toBe(1)
    await page.context().close()
  })

  it('reset: cancelling sends nothing, a confirmed reset ends on the pairing page', async () => {
    const page = await open(
      pageFixtures({ reset_all_local_data: { ok: null, set: { get_link_status: { ok: linkUnpaired } } } }),
      '/settings/danger',
    )
    const button = page.getByRole('button', { name: 'Velmor Daveziz zurücksetzen' })
    await button.click()
    const dialog = page.getByRole('dialog', { name: 'Velmor Daveziz zurücksetzen?' })
    await expect.poll(() => dialog.locator('p').first().innerText()).toBe('5 offene Aufträge, 2 noch nicht hochgeladene Ergebnisse.')
    await screenshot(page, 'settings-danger-confirm')
    await dialog.getByRole('button', { name: 'Abbrechen' }).click()
    expect(await count(page, 'reset_all_local_data')).toBe(0)
    await button.click()
    await dialog.getByRole('button', { name: 'Zurücksetzen' }).click()
    await expect.poll(() => page.evaluate(() => location.hash), LONG).toBe('#/pairing')
    await page.context().close()
  })
})

describe('diagnostics', () => {
  it('exports with the proposed name, lists warnings, keeps the line on cancel, and follows a refused consent', async () => {
    const page = await open(
      pageFixtures({
        'plugin:dialog|save': [{ ok: '/home/praxis/velmor-connect-debug.zip' }, { ok: null }],
        set_error_reporting: { err: 'Konfigurationsfehler: schreibgeschützt' },
      }),
      '/settings/diagnostics',
    )
    await page.getByRole('button', { name: 'Exportieren' }).click()
    await expect
      .poll(() => page.getByTestId('bundle-result').innerText())
      .toBe('Gespeichert unter /home/praxis/velmor-connect-debug.zip\nProtokolle unvollständig\nWarteschlange nicht lesbar')
    const [save] = await calls(page, 'plugin:dialog|save')
    expect(save.args).toEqual({
      options: {
        defaultPath: expect.stringMatching(/^velmor-connect-debug-\d{4}-\d{2}-\d{2}-\d{4}\.zip$/),
        filters: [{ name: 'ZIP-Archiv', extensions: ['zip'] }],
      },
    })
    expect((await calls(page, 'export_debug_bundle'))[0].args).toEqual({ dest: '/home/praxis/velmor-connect-debug.zip' })

    // Cancelled dialog: no export, the earlier line stays.
    await page.getByRole('button', { name: 'Exportieren' }).click()
    await expect.poll(() => count(page, 'plugin:dialog|save')).toBe(2)
    expect(await count(page, 'export_debug_bundle')).toBe(1)
    expect(await page.getByTestId('bundle-result').count()).toBe(1)

    await page.getByRole('button', { name: 'Ordner anzeigen' }).click()
    await expect
      .poll(async () => (await calls(page, 'plugin:opener|reveal_item_in_dir'))[0]?.args)
      .toEqual({
        paths: ['/home/praxis/velmor-connect-debug.zip'],
      })

    const consent = page.getByRole('switch')
    await expect.poll(() => consent.isChecked()).toBe(true)
    // The switch turns back at once, so it is clicked rather than unchecked.
    await consent.click()
    await expect.poll(() => page.getByText('Konfigurationsfehler: schreibgeschützt').count()).toBe(1)
    expect(await consent.isChecked()).toBe(true)
    await page.context().close()
  })

  it('event log: newest of 200 on top, level badges, account choice keeps system entries', async () => {
    const page = await open(pageFixtures(), '/settings/diagnostics')
    const rows = page.locator('tbody tr')
    await expect.poll(() => rows.count()).toBe(200)
    expect((await calls(page, 'recent_events'))[0].args).toEqual({ limit: 200 })
    expect(await page.locator('thead th').allInnerTexts()).toEqual(['Zeit', 'Level', 'Account', 'Code', 'Meldung'])
    expect(await rows.first().locator('td').nth(3).innerText()).toBe('code_199')
    expect(await rows.first().locator('td').first().innerText()).toMatch(/^\d{2}:\d{2}:\d{2}$/)
    expect(
      await page
        .locator('tbody td:nth-child(2)')
        .allInnerTexts()
        .then((t) => t.slice(0, 4)),
    ).toEqual(['Info', 'Fehler', 'Warn', 'Info'])
    expect(await page.locator('tr.row-level-error').count()).toBe(50)
    await page.locator('#log-tenant-filter').selectOption('t-praxis-nord')
    await expect.poll(() => rows.count()).toBe(134)
    expect(
      await page
        .locator('tbody td:nth-child(3)')
        .allInnerTexts()
        .then((t) => [...new Set(t)].sort()),
    ).toEqual(['Praxis Nord', '—'])
    await page.context().close()
  })
})

describe('about', () => {
  it('general: values arrive after the buttons were disabled, the uptime and the channel as it came', async () => {
    const page = await open(
      pageFixtures({
        get_app_info: { ok: appInfo, delayMs: 1500 },
        // The settings file's channel is answered as it stands, and an older or edited file may
        // hold one that api.ts does not list.
        get_update_channel: { ok: 'nightly' as AnswerOf<'get_update_channel'> },
      }),
      '/about/general',
    )
    await expect.poll(() => page.getByRole('button', { name: 'Ordner öffnen' }).count()).toBe(1)
    expect(await page.getByRole('button', { name: 'Ordner öffnen' }).isDisabled()).toBe(true)
    expect(await page.getByRole('button', { name: 'E-Mail schreiben' }).isDisabled()).toBe(true)
    expect(await text(page, '.stat-row .stat-value')).toBe('–')
    await expect
      .poll(() => page.locator('.stat-value').allInnerTexts(), LONG)
      .toEqual([
        '1.0.0',
        'vor 1 Minute',
        '0123456789ab',
        expect.stringMatching(/^05\.03\.2026, 09:07$/),
        'nightly',
        'Linux 6.1.0',
        'x86_64',
      ])
    await page.getByRole('button', { name: 'Ordner öffnen' }).click()
    await expect
      .poll(async () => (await calls(page, 'plugin:opener|reveal_item_in_dir'))[0]?.args)
      .toEqual({
        paths: ['/home/praxis/.local/share/at.velmor.daveziz'],
      })
    await page.getByRole('button', { name: 'E-Mail schreiben' }).click()
    await expect
      .poll(async () => (await calls(page, 'plugin:opener|open_url')).map((c) => c.args))
      .toEqual([{ url: 'mailto:support@velmor.example' }])
    await page.context().close()
  })

  it('software: the generated groups with name, version, purpose and licence; a row opens its licence text', async () => {
    const page = await open(pageFixtures(), '/about/libraries')
    const groups = page.getByTestId('library-group')
    await expect.poll(() => groups.count()).toBeGreaterThanOrEqual(3)
    expect(await groups.first().locator('h3').innerText()).toBe('Bedienoberfläche')
    const vue = groups.first().locator('.collapsible', { hasText: 'vue-router' })
    expect(await vue.locator('.lib-row span').allInnerTexts()).toEqual([
      'vue-router',
      expect.stringMatching(/^4\./),
      'Navigation zwischen den Seiten der Bedienoberfläche.',
      'MIT',
    ])
    await vue.locator('.collapsible-head').click()
    expect(await vue.locator('.license-text').innerText()).toContain('MIT License')
    expect(await page.locator('.collapsible', { hasText: 'SQLite' }).count()).toBeGreaterThan(0)
    // The native libraries the program file links are listed, each with its licence.
    for (const name of ['GTK', 'WebKitGTK', 'libayatana-appindicator', 'libdbusmenu', 'Brotli', 'GLib und GIO', 'libsoup']) {
      const row = page.locator('.collapsible', { has: page.locator('.lib-row span:first-child', { hasText: new RegExp(`^${name}$`) }) })
      expect(await row.count(), name).toBe(1)
      expect(await row.locator('.lib-row span').nth(3).innerText(), name).toMatch(/^(LGPL|MIT|BSD)/)
    }
    await page.context().close()
  })

  it('general: a build without a commit leaves the line out', async () => {
    const page = await open(pageFixtures({ get_app_info: { ok: { ...appInfo, commit: '' } } }), '/about/general', SIZES[1])
    await expect.poll(() => text(page, '.stat-row .stat-value')).toBe('1.0.0')
    expect(await page.locator('.stat-label').allInnerTexts()).not.toContain('Commit')
    expect(await page.locator('.stat-label').allInnerTexts()).toContain('Build')
    await page.context().close()
  })
})

describe('jobs', () => {
  it('fetches now with its hint, clears finished jobs of the chosen account with the retention sentence', async () => {
    const page = await open(pageFixtures({ clear_finished_jobs: [{ err: 'SQLite-Fehler: gesperrt' }, { ok: 2 }] }), '/jobs')
    await expect.poll(() => page.locator('tbody tr').count()).toBe(25)
    await page.getByRole('button', { name: 'Jetzt abrufen' }).click()
    await expect
      .poll(() => page.getByTestId('fetch-hint').innerText())
      .toBe('Abruf angestoßen — die Liste aktualisiert sich in wenigen Sekunden.')
    await page.waitForTimeout(3000)
    await page.getByRole('button', { name: 'Jetzt abrufen' }).click()
    await page.waitForTimeout(3000)
    // The second press restarted the 5 s.
    expect(await page.getByTestId('fetch-hint').count()).toBe(1)
    await expect.poll(() => page.getByTestId('fetch-hint').count(), LONG).toBe(0)

    // All accounts: a failing clear still refreshes, closes the dialog and leaves the banner.
    await page.getByRole('button', { name: 'Log leeren' }).click()
    const dialog = page.getByRole('dialog', { name: 'Abgeschlossene Aufträge löschen?' })
    expect(await dialog.locator('p').first().innerText()).toBe(
      'Wird gelöscht: alle abgeschlossenen Aufträge aller Accounts (verarbeitet, hochgeladen, fehlgeschlagen, Zeitüberschreitung, abgebrochen).',
    )
    expect(await dialog.getByTestId('retention-sentence').innerText()).toBe(
      'Unabhängig davon werden hochgeladene und verarbeitete Aufträge automatisch nach 48 Stunden gelöscht.',
    )
    await screenshot(page, 'jobs-clear')
    const refreshes = await count(page, 'recent_jobs')
    await dialog.getByRole('button', { name: 'Löschen' }).click()
    await expect.poll(() => dialog.count()).toBe(0)
    expect(await page.getByRole('alert').innerText()).toBe('SQLite-Fehler: gesperrt')
    expect(await count(page, 'recent_jobs')).toBeGreaterThan(refreshes)
    expect((await calls(page, 'clear_finished_jobs'))[0].args).toEqual({ tenantId: null })

    await page.locator('.page-header select').selectOption('t-praxis-nord')
    await page.getByRole('button', { name: 'Log leeren' }).click()
    expect(await dialog.locator('p').first().innerText()).toContain('alle abgeschlossenen Aufträge des Accounts Praxis Nord (verarbeitet')
    await dialog.getByRole('button', { name: 'Löschen' }).click()
    await expect.poll(() => dialog.count()).toBe(0)
    expect((await calls(page, 'clear_finished_jobs'))[1].args).toEqual({ tenantId: 't-praxis-nord' })
    expect(await page.getByRole('alert').count()).toBe(0)
    await page.context().close()
  })

  it('without the retention hours the sentence is missing; a refused fetch shows its text', async () => {
    const page = await open(
      pageFixtures({
        get_retention_hours: { err: 'Konfigurationsfehler: x' },
        poll_jobs_now: { err: 'Die Engine läuft nicht — es kann nichts abgerufen werden' },
      }),
      '/jobs',
      SIZES[1],
    )
    await expect.poll(() => page.locator('tbody tr').count()).toBe(25)
    await page.getByRole('button', { name: 'Jetzt abrufen' }).click()
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('Die Engine läuft nicht — es kann nichts abgerufen werden')
    await page.getByRole('button', { name: 'Log leeren' }).click()
    expect(await page.getByRole('dialog').locator('p').count()).toBe(3)
    await page.getByRole('dialog').getByRole('button', { name: 'Abbrechen' }).click()
    expect(await count(page, 'clear_finished_jobs')).toBe(0)
    await page.context().close()
  })
})

const hit = (id: string, last: string) => ({
  id,
  customer_number: `K-${id}`,
  last_name: last,
  first_name: 'Anna',
  company_name: 'Praxis Nord',
  birthdate: '1980-03-04',
  record_url: `https://velmor.example/kunden/${id}`,
})

describe('results', () => {
  it('shows the display statuses, their tooltips and menus, and counts open results by the handled rule', async () => {
    const page = await open(pageFixtures(), '/results')
    const rows = page.locator('tbody tr')
    await expect.poll(() => rows.count()).toBe(5)
    expect(await page.getByTestId('open-count').innerText()).toBe('Offene Ergebnisse\n3')
    const status = (i: number) => rows.nth(i).locator('td').nth(5)
    expect(await status(0).innerText()).toBe('Offen')
    expect(await status(1).innerText()).toBe('Abgelehnt')
    expect(await status(1).locator('span').first().getAttribute('title')).toBe(
      'Der Speicherplatz des Accounts ist erschöpft. Nach dem Freiräumen oder einer Erweiterung ist ein erneuter Versuch möglich.',
    )
    expect(await status(2).innerText()).toBe('Hochgeladen\n⚠ 2 Anhänge nicht übernommen')
    expect(await status(3).innerText()).toBe('Nicht zuordenbar')
    expect(await status(3).locator('span').first().getAttribute('title')).toMatch(
      /^Der Account dieses Ergebnisses ist nicht mehr verbunden\./,
    )
    // An abbreviated first name is a deviation; case and blanks are not.
    expect(await rows.nth(1).locator('td').nth(3).innerText()).toBe('Huber, A.\n⚠ Laut Gerät: Huber, Anna\n04.03.1980 · 3 Werte · 1 Anhang')
    expect(await rows.nth(2).locator('td').nth(3).innerText()).toBe('Maier,   Josef\n04.03.1980 · 3 Werte · 1 Anhang'.replace('   ', ' '))
    expect(await rows.nth(4).locator('td').nth(3).innerText()).toBe('—\n1 Wert · 0 Anhänge')

    const menuOf = async (i: number) => {
      await openMenu(page, rows.nth(i))
      const entries = await page.getByRole('menuitem').allInnerTexts()
      await page.keyboard.press('Escape')
      return entries
    }
    expect(await menuOf(0)).toEqual(['Kunde zuweisen', 'Details ansehen', 'Verwerfen'])
    expect(await menuOf(1)).toEqual(['Erneut versuchen', 'Kundenakte öffnen', 'Details ansehen', 'Verwerfen'])
    expect(await menuOf(2)).toEqual(['Anhänge erneut senden', 'Kundenakte öffnen', 'Details ansehen'])
    expect(await menuOf(3)).toEqual(['Kundenakte öffnen', 'Details ansehen', 'Verwerfen'])

    await page.locator('#result-status-filter').selectOption({ label: 'Abgelehnt' })
    await expect.poll(() => rows.count()).toBe(1)
    await page.locator('#result-status-filter').selectOption('')
    await page.locator('#result-search').fill('4711')
    await expect.poll(() => rows.count()).toBe(4)
    await page.locator('#result-search').fill('04.03.1980')
    await expect.poll(() => rows.count()).toBe(4)
    await page.context().close()
  })

  it('assigns through a debounced search whose overtaken answer is dropped, and shows a refused assignment', async () => {
    const page = await open(
      pageFixtures({
        search_customers: [
          { ok: [hit('alt', 'Hub')], delayMs: 3000 },
          { ok: [hit('neu', 'Huber')] },
          { err: 'Kundensuche fehlgeschlagen: Zeitüberschreitung' },
        ],
        assign_result: [{ err: 'Ergebnis ist bereits einem Kunden zugeordnet' }, { ok: null }],
      }),
      '/results',
    )
    const rows = page.locator('tbody tr')
    await expect.poll(() => rows.count()).toBe(5)
    await openMenu(page, rows.nth(0))
    await page.getByRole('menuitem', { name: 'Kunde zuweisen' }).click()
    const dialog = page.getByRole('dialog', { name: 'Kunde zuweisen' })
    expect(await dialog.locator('p').first().innerText()).toMatch(
      /^EKG Raum 2, \d{2}\.\d{2}\.\d{2}, \d{2}:\d{2} — laut Gerät: Huber, Anna$/,
    )
    const input = dialog.locator('#customer-search')
    await input.pressSequentially('Hu')
    await page.waitForTimeout(1200)
    expect(await count(page, 'search_customers')).toBe(0)
    await input.pressSequentially('b')
    await expect.poll(() => count(page, 'search_customers')).toBe(1)
    await input.pressSequentially('e')
    await expect.poll(() => count(page, 'search_customers')).toBe(2)
    expect((await calls(page, 'search_customers')).map((c) => c.args)).toEqual([
      { tenantId: 't-praxis-nord', query: 'Hub' },
      { tenantId: 't-praxis-nord', query: 'Hube' },
    ])
    await expect.poll(() => dialog.locator('.hit').allInnerTexts()).toEqual(['Huber, Anna\n04.03.1980 · Nr. K-neu · Praxis Nord'])
    // The older search answers now and is dropped.
    await page.waitForTimeout(3000)
    expect(await dialog.locator('.hit').allInnerTexts()).toEqual(['Huber, Anna\n04.03.1980 · Nr. K-neu · Praxis Nord'])
    await screenshot(page, 'results-assign')

    expect(await dialog.getByRole('button', { name: 'Zuweisen' }).isDisabled()).toBe(true)
    await dialog.locator('.hit').click()
    expect(await dialog.getByText('Ausgewählt:').innerText()).toBe('Ausgewählt: Huber, Anna')
    await dialog.getByRole('button', { name: 'Zuweisen' }).click()
    await expect.poll(() => dialog.getByRole('alert').innerText()).toBe('Ergebnis ist bereits einem Kunden zugeordnet')
    await dialog.getByRole('button', { name: 'Zuweisen' }).click()
    await expect.poll(() => dialog.count()).toBe(0)
    const assigned = await calls(page, 'assign_result')
    expect(assigned[1].args).toEqual({ resultId: 'r-open', customer: hit('neu', 'Huber') })
    await page.context().close()
  })

  it('details show values, skipped files and the missing folder; discard confirms; a vanished result is reported', async () => {
    const [first, ...rest] = results()
    const page = await open(pageFixtures({ list_results: [{ ok: [first, ...rest] }, { ok: rest }] }), '/results')
    const rows = page.locator('tbody tr')
    await expect.poll(() => rows.count()).toBe(5)
    await openMenu(page, rows.nth(2))
    await page.getByRole('menuitem', { name: 'Details ansehen' }).click()
    const dialog = page.getByRole('dialog', { name: 'Details' })
    await expect.poll(() => dialog.locator('tbody tr').count()).toBe(2)
    expect(await dialog.locator('tbody tr').nth(1).innerText()).toBe('QRS\t98\t—\t—')
    expect(await dialog.getByText('befund.tiff').innerText()).toBe('befund.tiff — Der Dateityp ist für die Kundenakte nicht zugelassen.')
    expect(await dialog.locator('.hint').innerText()).toMatch(/^Die endgültig abgelehnten Dateien/)
    expect(await dialog.getByText('Für dieses Ergebnis gibt es kein Verzeichnis.').count()).toBe(1)
    expect(await dialog.getByRole('button', { name: 'Ordner öffnen' }).isDisabled()).toBe(true)
    await screenshot(page, 'results-details')
    await dialog.getByRole('button', { name: 'Schließen' }).click()

    // The first result's menu stays open while the next refresh no longer lists it.
    await openMenu(page, rows.nth(0))
    await expect.poll(() => page.getByRole('alert').count(), LONG).toBe(1)
    expect(await page.getByRole('alert').innerText()).toBe('Das Ergebnis liegt nicht mehr vor.')

    await openMenu(page, rows.nth(0))
    await page.getByRole('menuitem', { name: 'Verwerfen' }).click()
    const confirm = page.getByRole('dialog', { name: 'Ergebnis verwerfen?' })
    expect(await confirm.locator('p').nth(1).innerText()).toBe(
      'Das Ergebnis und seine Anhänge werden auf diesem Rechner endgültig gelöscht.',
    )
    await confirm.getByRole('button', { name: 'Verwerfen' }).click()
    await expect.poll(() => confirm.count()).toBe(0)
    expect((await calls(page, 'discard_result'))[0].args).toEqual({ resultId: 'r-rejected' })
    await page.context().close()
  })

  it('warns at 1000 listed results and not at 999', async () => {
    const many = (n: number) => Array.from({ length: n }, (_, i) => ({ ...results()[0], result_id: `r-${i}`, created_at: now() - i }))
    const page = await open(pageFixtures({ list_results: [{ ok: many(1000) }, { ok: many(999) }] }), '/results')
    await expect.poll(() => page.getByTestId('limit-warning').count()).toBe(1)
    expect(await page.getByTestId('limit-warning').innerText()).toBe(
      'Die Liste zeigt mindestens die 1000 neuesten Ergebnisse. Ältere sind möglicherweise nicht enthalten.',
    )
    expect((await calls(page, 'list_results'))[0].args).toEqual({ limit: 1000 })
    await expect.poll(() => page.getByTestId('limit-warning').count(), LONG).toBe(0)
    await page.context().close()
  })

  it('without results shows the empty text', async () => {
    const page = await open(pageFixtures({ list_results: { ok: [] } }), '/results', SIZES[1])
    await expect.poll(() => text(page, '.empty-state')).toBe('Keine Ergebnisse vorhanden.')
    await page.context().close()
  })
})

describe('devices', () => {
  it('creates a device through the schema form with defaults, checks and the folder picker; a refused save keeps the dialog', async () => {
    const page = await open(
      pageFixtures({
        save_device: [{ err: 'Gerätekonfiguration ungültig: gdt_id_geraet muss genau 8 Zeichen haben, hat aber 3' }, { ok: null }],
      }),
      '/devices',
    )
    const rows = page.locator('tbody tr')
    await expect.poll(() => rows.count()).toBe(3)
    expect(await page.locator('tbody td:first-child').allInnerTexts()).toEqual(['EKG Raum 2', 'Labor HL7', 'Spirometer'])
    expect(await rows.nth(0).locator('td').nth(2).innerText()).toBe('Praxis Nord, c-0099')

    await page.getByRole('button', { name: '+ Neues Gerät' }).click()
    const dialog = page.getByRole('dialog', { name: 'Neues Gerät' })
    expect(await dialog.locator('.choice-buttons button').allInnerTexts()).toEqual(['GDT', 'hl7'])
    await dialog.getByRole('button', { name: 'GDT' }).click()
    const save = dialog.getByRole('button', { name: 'Speichern' })
    await expect.poll(() => dialog.locator('.field-error').allInnerTexts()).toEqual(['Pflichtfeld', 'Pflichtfeld'])
    expect(await save.isDisabled()).toBe(true)
    // Two company accounts: no share is preset.
    expect(await dialog.getByTestId('shares').locator('input:checked').count()).toBe(0)
    expect(await dialog.locator('input[type="checkbox"]').first().isChecked()).toBe(true)

    await dialog.getByRole('button', { name: 'Durchsuchen…' }).click()
    await expect.poll(() => dialog.locator('input[placeholder="/pfad/zum/verzeichnis"]').inputValue()).toBe('/srv/gdt/neu')
    await dialog.getByLabel('GDT-ID Gerät').fill('EKG')
    await dialog.getByLabel('Zeitlimit (Minuten)').fill('0')
    await expect.poll(() => dialog.locator('.field-error').allInnerTexts()).toEqual(['Bereich: 1 – 480'])
    await dialog.getByLabel('Zeitlimit (Minuten)').fill('')
    await expect.poll(() => dialog.locator('.field-error').count()).toBe(0)
    expect(await save.isDisabled()).toBe(true)
    await dialog.locator('#device-name').fill('  Neues EKG ')
    await dialog.getByTestId('shares').getByLabel('Praxis Süd').check()
    await screenshot(page, 'devices-new')
    await save.click()
    await expect
      .poll(() => dialog.getByRole('alert').innerText())
      .toBe('Gerätekonfiguration ungültig: gdt_id_geraet muss genau 8 Zeichen haben, hat aber 3')
    await save.click()
    await expect.poll(() => dialog.count()).toBe(0)
    const [, second] = await calls(page, 'save_device')
    expect(second.args).toEqual({
      device: {
        id: expect.stringMatching(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/),
        name: 'Neues EKG',
        connector: 'gdt',
        values: { export_dir: '/srv/gdt/neu', gdt_id_geraet: 'EKG', gdt_id_edv: 'VELMOR01', zeichensatz: 'cp437', archivieren: true },
        shared_with: ['c-0002'],
      },
    })
    await page.context().close()
  })

  it('a refused save shows its text by the buttons, in view however far the form is scrolled; a name of blanks goes as the empty text', async () => {
    const blank = 'Konfigurationsfehler: Pflichtfeld fehlt: name'
    const oneFolder =
      'Gerätekonfiguration ungültig: Konfigurationsfehler: export_dir und import_dir müssen unterschiedlich sein, sind aber beide "/srv/gdt/ekg". In export_dir legt Velmor Daveziz die Auftragsdateien für das Gerät ab, aus import_dir liest es dessen Ergebnisdateien'
    const page = await open(pageFixtures({ save_device: [{ err: blank }, { err: oneFolder }] }), '/devices', SIZES[1])
    const rows = page.locator('tbody tr')
    await expect.poll(() => rows.count()).toBe(3)
    await openMenu(page, rows.nth(0))
    await page.getByRole('menuitem', { name: 'Bearbeiten' }).click()
    const dialog = page.getByRole('dialog', { name: 'Gerät bearbeiten' })
    await dialog.locator('#device-name').fill('   ')
    const save = dialog.getByRole('button', { name: 'Speichern' })
    await save.click()
    const error = dialog.getByTestId('save-error')
    await expect.poll(() => error.innerText()).toBe(blank)
    expect((await calls(page, 'save_device'))[0].args).toMatchObject({ device: { id: 'd-ekg', name: '' } })
    const inView = async () => {
      const box = await error.boundingBox()
      const buttons = await save.boundingBox()
      const view = page.viewportSize()
      if (!box || !buttons || !view) return false
      return box.y >= 0 && box.y + box.height <= view.height && Math.abs(box.y + box.height - buttons.y) < 40
    }
    expect(await inView()).toBe(true)

    // Scrolled to the top of a long form, the next refusal is still beside the buttons.
    await dialog.locator('#device-name').fill('EKG Raum 2')
    await dialog.locator('.modal-body').evaluate((el) => el.scrollTo(0, 0))
    await save.click()
    await expect.poll(() => error.innerText()).toBe(oneFolder)
    expect(await inView()).toBe(true)
    await screenshot(page, 'devices-save-refused')
    expect(await dialog.count()).toBe(1)
    await page.context().close()
  })

  it('an orphaned share can be removed when editing; a stale choice blocks saving; tests and deletion', async () => {
    const page = await open(
      pageFixtures({ test_device: [{ ok: 'Konfiguration gültig', delayMs: 1500 }, { err: 'Konfiguration ungültig: export_dir fehlt' }] }),
      '/devices',
    )
    const rows = page.locator('tbody tr')
    await expect.poll(() => rows.count()).toBe(3)
    await openMenu(page, rows.nth(0))
    await page.getByRole('menuitem', { name: 'Bearbeiten' }).click()
    const dialog = page.getByRole('dialog', { name: 'Gerät bearbeiten' })
    const shares = dialog.getByTestId('shares')
    expect(await shares.locator('.check-line').allInnerTexts()).toEqual([
      'Praxis Nord',
      'Praxis Süd',
      'c-0099\n(kein verbundener Account — Freigabe entfernen)',
    ])
    await shares.locator('.check-line', { hasText: 'c-0099' }).locator('input').uncheck()
    expect(await shares.locator('.check-line', { hasText: 'c-0099' }).count()).toBe(1)
    await dialog.getByRole('button', { name: 'Speichern' }).click()
    await expect.poll(() => dialog.count()).toBe(0)
    expect((await calls(page, 'save_device'))[0].args).toMatchObject({ device: { id: 'd-ekg', shared_with: ['c-0001'] } })

    // An older configuration's select value outside the options blocks saving.
    await openMenu(page, rows.nth(2))
    await page.getByRole('menuitem', { name: 'Bearbeiten' }).click()
    await expect.poll(() => dialog.locator('.field-error').allInnerTexts()).toEqual(['Ungültige Auswahl'])
    expect(await dialog.getByRole('button', { name: 'Speichern' }).isDisabled()).toBe(true)
    await dialog.getByRole('button', { name: 'Abbrechen' }).click()

    // Testing: a second press during the run starts nothing; the banner shows the last outcome.
    await openMenu(page, rows.nth(0))
    await page.getByRole('menuitem', { name: 'Testen' }).click()
    await expect.poll(() => page.getByTestId('test-banner').innerText()).toBe('EKG Raum 2: Test läuft…')
    await openMenu(page, rows.nth(0))
    expect(await page.getByRole('menuitem', { name: 'Teste…' }).count()).toBe(1)
    await page.getByRole('menuitem', { name: 'Teste…' }).click()
    await expect.poll(() => page.getByTestId('test-banner').innerText(), LONG).toBe('EKG Raum 2: Konfiguration gültig')
    expect(await count(page, 'test_device')).toBe(1)
    await openMenu(page, rows.nth(2))
    await page.getByRole('menuitem', { name: 'Testen' }).click()
    await expect.poll(() => page.getByTestId('test-banner').innerText()).toBe('Spirometer: Konfiguration ungültig: export_dir fehlt')
    expect(await page.getByTestId('test-banner').getAttribute('class')).toContain('banner-error')

    await openMenu(page, rows.nth(1))
    await page.getByRole('menuitem', { name: 'Löschen' }).click()
    const confirm = page.getByRole('dialog', { name: 'Gerät löschen?' })
    expect(await confirm.locator('p').first().innerText()).toBe(
      'Labor HL7 wird aus der Gerätekonfiguration dieser Installation entfernt und steht danach nicht mehr als Ziel für Aufträge und Laboranfragen zur Verfügung.',
    )
    await confirm.getByRole('button', { name: 'Löschen' }).click()
    await expect.poll(() => confirm.count()).toBe(0)
    expect((await calls(page, 'delete_device'))[0].args).toEqual({ id: 'd-hl7' })
    await page.context().close()
  })

  it('without devices shows the empty text, and a failed load its banner', async () => {
    const page = await open(pageFixtures({ list_devices: { err: 'Konfigurationsfehler: unlesbar' } }), '/devices', SIZES[1])
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('Konfigurationsfehler: unlesbar')
    expect(await text(page, '.empty-state')).toBe('Noch keine Geräte konfiguriert. Über „+ Neues Gerät“ lässt sich ein Gerät hinzufügen.')
    await page.context().close()
  })
})
