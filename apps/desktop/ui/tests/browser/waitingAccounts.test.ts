import { describe, expect, it } from 'vitest'
import type { AccountRow } from '../../src/api'
import { deviceCode } from '../support/records'
import { browserSession, calls } from './harness'
import { accounts, linkStatus, pageFixtures } from './pageFixtures'

// Two practices on one installation whose tokens the cloud refused for good: both wait for a new
// activation. Activating one of them again must leave the other in view, as the core keeps it,
// with its warning and its own way back, on the overview and on the accounts page.

const session = browserSession()

const LONG = { timeout: 20000 }

const waitingRow = (row: AccountRow): AccountRow => ({ ...row, connected: false, connecting: false, last_exit: 'reonboarding_required' })

describe('two waiting practices', () => {
  it('after one is activated again, both cards stay and the other still waits', async () => {
    const [nord, sued] = accounts()
    const bothWaiting = [waitingRow(nord), waitingRow({ ...sued, last_exit: null })]
    // After the approval: Praxis Nord has its tokens again and runs, Praxis Süd still waits.
    const afterwards = [{ ...nord, connected: true, connecting: false, last_exit: null }, bothWaiting[1]]
    const fixtures = pageFixtures({
      get_link_status: { ok: { ...linkStatus(bothWaiting), engine_running: false } },
      list_accounts: { ok: bothWaiting },
      start_device_authorization: { ok: { ...deviceCode, interval: 1 } },
      poll_activation: {
        ok: { status: 'approved' },
        set: { get_link_status: { ok: linkStatus(afterwards) }, list_accounts: { ok: afterwards } },
      },
    })
    const page = await session.open(fixtures)

    const cards = page.getByTestId('account-card')
    await expect.poll(() => cards.count(), LONG).toBe(2)
    expect(await cards.locator('.tone-badge').allInnerTexts()).toEqual(['Neu-Aktivierung nötig', 'Neu-Aktivierung nötig'])

    await cards.nth(0).getByRole('button', { name: 'Neu aktivieren' }).click()
    const dialog = page.getByRole('dialog', { name: 'Account verbinden' })
    await expect.poll(() => dialog.count()).toBe(1)
    await expect.poll(() => dialog.count(), LONG).toBe(0) // approved: the dialog closes
    // The activation was asked for Praxis Nord's account, so the core takes only its login.
    expect(await calls(page, 'start_device_authorization')).toEqual([
      { cmd: 'start_device_authorization', args: { tenantId: nord.tenant_id } },
    ])

    await expect.poll(() => cards.locator('.tone-badge').allInnerTexts(), LONG).toEqual(['Verbunden', 'Neu-Aktivierung nötig'])
    expect(await cards.locator('.card-title').allInnerTexts()).toEqual(['Praxis Nord', 'Praxis Süd'])
    const banner = cards.nth(1).locator('.banner')
    expect(await banner.innerText()).toBe('Praxis Süd: Neu-Aktivierung nötig. Gepufferte Ergebnisse bleiben erhalten.')
    expect(await cards.nth(1).getByRole('button', { name: 'Neu aktivieren' }).count()).toBe(1)
    expect(await cards.nth(0).locator('.banner').count()).toBe(0)

    await page.evaluate(() => (location.hash = '#/accounts'))
    const rows = page.locator('tbody tr')
    await expect.poll(() => rows.count(), LONG).toBe(2)
    const badges = await rows.locator('.tone-badge').allInnerTexts()
    expect([...badges].sort()).toEqual(['Neu-Aktivierung nötig', 'Verbunden'])
    await page.context().close()
  })

  it("a login of the other practice is refused with the core's text, and the card still waits", async () => {
    const [nord, sued] = accounts()
    const both = [waitingRow(nord), waitingRow(sued)]
    const refusal =
      'Diese Anmeldung gehört zur Praxis „Praxis Süd“, neu aktiviert werden sollte aber „Praxis Nord“. „Praxis Nord“ bleibt unverändert und wartet weiter auf die Neu-Aktivierung; bitte mit dem Login dieser Praxis erneut versuchen.'
    const page = await session.open(
      pageFixtures({
        get_link_status: { ok: { ...linkStatus(both), engine_running: false } },
        list_accounts: { ok: both },
        start_device_authorization: { ok: { ...deviceCode, interval: 1 } },
        poll_activation: { ok: { status: 'error', message: refusal } },
      }),
    )
    const cards = page.getByTestId('account-card')
    await expect.poll(() => cards.count(), LONG).toBe(2)
    await cards.nth(0).getByRole('button', { name: 'Neu aktivieren' }).click()
    const dialog = page.getByRole('dialog', { name: 'Account verbinden' })
    await expect.poll(() => dialog.count()).toBe(1)
    expect(await dialog.getByTestId('pairing-scope').innerText()).toBe(
      'Neu-Aktivierung von „Praxis Nord“: bitte mit dem Velmor-Login dieser Praxis anmelden. Das Login einer anderen Praxis wird abgelehnt, „Praxis Nord“ bleibt dann unverändert.',
    )
    await expect.poll(() => dialog.getByRole('alert').count(), LONG).toBe(1)
    expect(await dialog.getByRole('alert').innerText()).toBe(refusal)
    await dialog.getByRole('button', { name: 'Abbrechen' }).click()
    expect(await cards.locator('.tone-badge').allInnerTexts()).toEqual(['Neu-Aktivierung nötig', 'Neu-Aktivierung nötig'])

    // "+ Account verbinden" is no re-activation: it says that a practice bound already is taken over.
    await page.evaluate(() => (location.hash = '#/accounts'))
    await page.getByRole('button', { name: '+ Account verbinden' }).click()
    await expect.poll(() => dialog.count()).toBe(1)
    expect(await dialog.getByTestId('pairing-scope').innerText()).toBe(
      'Ist die Praxis dieses Logins hier schon verbunden, übernimmt die Anmeldung deren Account: Aufträge und Ergebnisse bleiben erhalten, ein zweiter Account derselben Praxis entsteht nicht.',
    )
    expect((await calls(page, 'start_device_authorization')).map((c) => c.args)).toEqual([{ tenantId: nord.tenant_id }, {}])
    await page.context().close()
  })
})
