import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import type { AccountRow, JobSummary, ResultSummary } from '../../src/api'
import type { AnswerOf, Command } from '../support/commands'
import { fixtureOf, type Fixtures } from '../support/fakeCore'
import { SIZES, browserSession, calls, count, openPage, setFixture } from './harness'
import { accounts, devices, linkStatus, now, pageFixtures, results } from './pageFixtures'

// The pages' periodic refreshes against what staff have open, and the polls resting while the
// window is hidden. Time is Playwright's clock: each walk moves the page's time by whole intervals
// itself, so no step depends on how fast the machine is.

const session = browserSession()

/** Opens `path` with the page's clock installed, and stops the clock once `ready` has appeared. */
async function openOnClock(fixtures: Fixtures, path: string, ready: string): Promise<Page> {
  const page = await openPage(session.browser, session.origin, fixtures, SIZES[0])
  await page.clock.install()
  await page.goto(`${session.origin}/#${path}`)
  await page.locator(ready).first().waitFor()
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100))
  return page
}

/** Remembers the focused element, so that `focusKept` can tell whether it is still focused. */
const markFocus = (page: Page) =>
  page.evaluate(() => {
    ;(window as unknown as { __focused: Element | null }).__focused = document.activeElement
  })
const focusKept = (page: Page) =>
  page.evaluate(() => {
    const before = (window as unknown as { __focused: Element | null }).__focused
    return before !== null && before !== document.body && document.activeElement === before
  })

/** The open menu sits 4 px below its trigger (or above it, near the window's bottom). */
const menuAtTrigger = (row: ReturnType<Page['locator']>) =>
  row.locator('.menu-trigger').evaluate((trigger) => {
    const t = trigger.getBoundingClientRect()
    const m = document.querySelector('[role="menu"]')!.getBoundingClientRect()
    return Math.abs(m.top - (t.bottom + 4)) < 1 || Math.abs(m.bottom - (t.top - 4)) < 1
  })

const tableFits = (page: Page) =>
  page.locator('.table-scroll').evaluate((el) => ({ overflow: el.scrollWidth - el.clientWidth, scrolled: el.scrollLeft }))

function job(over: Partial<JobSummary>): JobSummary {
  return {
    job_id: 'j-0',
    tenant_id: 't-praxis-nord',
    created_at: now() - 600,
    status: 'awaiting_result',
    kind: 'gdt_file',
    patient_name: 'Huber, Anna',
    patient_geburtsdatum: '04031980',
    error: null,
    ...over,
  }
}

// A long company and device name and an account that is connecting make the widest accounts
// table the page shows in practice.
function wideAccounts(): AccountRow[] {
  const [nord, sued, west] = accounts()
  return [
    { ...nord, company_name: 'Gemeinschaftspraxis Dr. Huber-Oberleitner & Partner', device_name: 'Empfang Anmeldung links' },
    sued,
    { ...west, connecting: true },
  ]
}

const resultRows = (): ResultSummary[] => results().map((r, i) => ({ ...r, patient_label: `Patient ${i}` }))

interface Case<C extends Command = Command> {
  name: string
  path: string
  /** The poll whose answers change, and its interval. */
  cmd: C
  intervalMs: number
  /** Its first answer and the answers of the two refreshes that pass under the open menu. */
  answers: [AnswerOf<C>, AnswerOf<C>, AnswerOf<C>]
  search?: { id: string; text: string }
  row: string
  entry: string
  /** What the chosen entry sends itself, if anything. */
  sends?: { cmd: string; args: Record<string, unknown> }
  /**
   * The dialog the entry opens; the field that holds the focus there and what is typed into it;
   * how the dialog is confirmed and what that sends.
   */
  dialog?: {
    name: string
    field: { selector: string; text?: string }
    finish: (page: Page) => Promise<void>
    sends: { cmd: string; args: unknown }
  }
}

const hit = {
  id: 'k-1',
  customer_number: 'K-1',
  last_name: 'Huber',
  first_name: 'Anna',
  company_name: null,
  birthdate: null,
  record_url: 'https://velmor.example/kunden/1',
}

/** A case of any one command, its answers of that command's type. */
type PollCase = { [C in Command]: Case<C> }[Command]

const cases: PollCase[] = [
  {
    name: 'accounts',
    path: '/accounts',
    cmd: 'list_accounts',
    intervalMs: 3000,
    answers: [
      wideAccounts(),
      // The connecting account is connected: its badge and the table become narrower.
      wideAccounts().map((a) => (a.tenant_id === 't-labor-west' ? { ...a, connecting: false, connected: true, company_name: 'West' } : a)),
      // A transfer of the revoked account sorts it first, and a new account arrives.
      [
        ...wideAccounts().map((a) => (a.tenant_id === 't-praxis-sued' ? { ...a, last_transfer_at: now() - 5 } : a)),
        { ...accounts()[2], tenant_id: 't-neu', company_name: 'Neu' },
      ],
    ],
    search: { id: 'account-search', text: 'praxis' },
    row: 'Gemeinschaftspraxis',
    entry: 'Account abmelden',
    sends: { cmd: 'account_logout_preview', args: { tenantId: 't-praxis-nord' } },
    dialog: {
      name: 'Account abmelden?',
      field: { selector: 'button.btn-danger' },
      finish: (page) => page.getByRole('dialog').getByRole('button', { name: 'Abmelden' }).click(),
      sends: { cmd: 'logout_account', args: { tenantId: 't-praxis-nord' } },
    },
  },
  {
    name: 'jobs',
    path: '/jobs',
    cmd: 'recent_jobs',
    intervalMs: 5000,
    answers: [
      [job({ job_id: 'j-b', patient_name: 'Berger, Eva', created_at: now() - 60 }), job({ job_id: 'j-a' })],
      // A new job on top pushes the rows down; the chosen job changes its status.
      [
        job({ job_id: 'j-c', patient_name: 'Czerny, Ida', created_at: now() - 10 }),
        job({ job_id: 'j-b', patient_name: 'Berger, Eva', created_at: now() - 60 }),
        job({ job_id: 'j-a', status: 'failed', error: 'Gerät antwortet nicht' }),
      ],
      [
        job({ job_id: 'j-d', patient_name: 'Dorn, Udo', created_at: now() - 5 }),
        job({ job_id: 'j-c', patient_name: 'Czerny, Ida', created_at: now() - 10 }),
        job({ job_id: 'j-a', status: 'timeout', error: 'Zeitüberschreitung' }),
      ],
    ],
    search: { id: 'job-search', text: '04.03.1980' },
    row: 'Huber, Anna',
    entry: 'Export-Datei im Ordner anzeigen',
    sends: { cmd: 'reveal_job_file', args: { jobId: 'j-a' } },
  },
  {
    name: 'results',
    path: '/results',
    cmd: 'list_results',
    intervalMs: 5000,
    answers: [
      resultRows(),
      // One result leaves the list, another one is uploaded.
      resultRows()
        .filter((r) => r.result_id !== 'r-rejected')
        .map((r) => (r.result_id === 'r-spiro' ? { ...r, uploaded_at: now() } : r)),
      [{ ...resultRows()[0], result_id: 'r-new', patient_label: 'Neu, Nora', created_at: now() - 1 }, ...resultRows()],
    ],
    row: 'Patient 0',
    entry: 'Kunde zuweisen',
    dialog: {
      name: 'Kunde zuweisen',
      field: { selector: '#customer-search', text: 'Hub' },
      finish: async (page) => {
        const dialog = page.getByRole('dialog')
        await page.clock.runFor(1000)
        await dialog.locator('.hit').click()
        await dialog.getByRole('button', { name: 'Zuweisen' }).click()
      },
      sends: { cmd: 'assign_result', args: { resultId: 'r-open', customer: hit } },
    },
  },
  {
    name: 'devices',
    path: '/devices',
    // The devices page lists its devices once; what changes under its menus is the link status.
    cmd: 'get_link_status',
    intervalMs: 3000,
    answers: [
      linkStatus(),
      { ...linkStatus(), open_results: 12, engine_running: false },
      linkStatus(accounts().map((a) => ({ ...a, connected: false }))),
    ],
    search: { id: 'device-search', text: 'gdt' },
    row: 'EKG Raum 2',
    entry: 'Bearbeiten',
    dialog: {
      name: 'Gerät bearbeiten',
      field: { selector: '#device-name', text: 'EKG Raum 3' },
      finish: (page) => page.getByRole('dialog').getByRole('button', { name: 'Speichern' }).click(),
      sends: { cmd: 'save_device', args: { device: expect.objectContaining({ id: devices[0].id, name: 'EKG Raum 3' }) } },
    },
  },
]

describe('a refresh never takes away what staff opened', () => {
  it.each(cases)('$name: an open menu, its row, the focus and the search outlast two refreshes with new data', async (c) => {
    const page = await openOnClock(
      pageFixtures({ ...fixtureOf(c.cmd, { ok: c.answers[0] }), search_customers: { ok: [hit] } }),
      c.path,
      'tbody tr',
    )
    // The fake core answers on the page's clock too; a jiffy lets pending answers in.
    const settle = () => page.clock.runFor(10)
    const refresh = async (answer: (typeof c.answers)[number]) => {
      const before = await count(page, c.cmd)
      await setFixture(page, c.cmd, { ok: answer })
      await page.clock.runFor(c.intervalMs)
      await settle()
      expect(await count(page, c.cmd)).toBeGreaterThan(before)
    }
    if (c.search) await page.locator(`#${c.search.id}`).fill(c.search.text)
    const row = page.locator('tbody tr', { hasText: c.row })
    await row.locator('.menu-trigger').click()
    await page.getByRole('menuitem', { name: c.entry }).waitFor()
    await markFocus(page)

    await refresh(c.answers[1])
    await refresh(c.answers[2])
    expect(await page.getByRole('menu').count()).toBe(1)
    expect(await focusKept(page)).toBe(true)
    expect(await menuAtTrigger(row)).toBe(true)
    if (c.search) expect(await page.locator(`#${c.search.id}`).inputValue()).toBe(c.search.text)
    // At the window's default size the table fits its card, also after the trigger took the focus.
    expect(await tableFits(page)).toEqual({ overflow: 0, scrolled: 0 })

    const sent = c.sends ? await count(page, c.sends.cmd) : 0
    await page.getByRole('menuitem', { name: c.entry }).click()
    await settle()
    if (c.sends) {
      const { cmd, args } = c.sends
      await expect.poll(async () => (await calls(page, cmd)).slice(sent).map((x) => x.args)).toEqual([args])
    }
    if (!c.dialog) return void (await page.context().close())

    const dialog = page.getByRole('dialog', { name: c.dialog.name })
    await dialog.waitFor()
    const field = dialog.locator(c.dialog.field.selector)
    if (c.dialog.field.text !== undefined) await field.fill(c.dialog.field.text)
    else await field.focus()
    await markFocus(page)
    await refresh(c.answers[1])
    await refresh(c.answers[0])
    expect(await dialog.count()).toBe(1)
    expect(await focusKept(page)).toBe(true)
    if (c.dialog.field.text !== undefined) expect(await field.inputValue()).toBe(c.dialog.field.text)
    await c.dialog.finish(page)
    await expect.poll(async () => (await calls(page, c.dialog!.sends.cmd)).map((x) => x.args)).toEqual([c.dialog.sends.args])
    await page.context().close()
  })

  it('a row that moves keeps the focus on its menu button', async () => {
    const page = await openOnClock(pageFixtures({ list_accounts: { ok: accounts() } }), '/accounts', 'tbody tr')
    const row = page.locator('tbody tr', { hasText: 'Praxis Süd' })
    await row.locator('.menu-trigger').click()
    await page.keyboard.press('Escape')
    await markFocus(page)
    // A new transfer sorts the account first.
    await setFixture(page, 'list_accounts', {
      ok: accounts().map((a) => (a.tenant_id === 't-praxis-sued' ? { ...a, last_transfer_at: now() } : a)),
    })
    await page.clock.runFor(3000)
    expect(await page.locator('tbody tr td:first-child').first().innerText()).toBe('Praxis Süd')
    expect(await focusKept(page)).toBe(true)
    await page.context().close()
  })
})

describe('the page rests while nobody looks', () => {
  const setVisibility = (page: Page, state: 'hidden' | 'visible') =>
    page.evaluate((s) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s })
      document.dispatchEvent(new Event('visibilitychange'))
    }, state)

  // Each page with its own poll and interval; the shared statuses poll on every page.
  it.each([
    { path: '/', ready: '.content .card', own: ['get_overview_counters'], intervalMs: 3000 },
    { path: '/accounts', ready: 'tbody tr', own: ['list_accounts'], intervalMs: 3000 },
    { path: '/jobs', ready: 'tbody tr', own: ['recent_jobs', 'list_accounts'], intervalMs: 5000 },
    { path: '/results', ready: 'tbody tr', own: ['list_results', 'list_accounts'], intervalMs: 5000 },
    { path: '/settings/diagnostics', ready: 'tbody tr', own: ['recent_events', 'list_accounts'], intervalMs: 5000 },
  ])('$path: no command while hidden, each poll once when shown, then at its interval', async ({ path, ready, own, intervalMs }) => {
    const page = await openOnClock(pageFixtures(), path, ready)
    const polls = ['get_link_status', 'get_update_status', ...own]
    const counts = async () => Object.fromEntries(await Promise.all(polls.map(async (p) => [p, await count(page, p)] as const)))

    await setVisibility(page, 'hidden')
    const hidden = (await calls(page)).length
    await page.clock.runFor(120_000)
    expect((await calls(page)).length).toBe(hidden)

    const before = await counts()
    await setVisibility(page, 'visible')
    // The answers arrive on the page's clock as well: a jiffy lets them in, far short of a tick.
    await page.clock.runFor(10)
    await expect.poll(counts).toEqual(Object.fromEntries(polls.map((p) => [p, before[p] + 1])))
    // Then the usual intervals: the link status every 3 s, the page's own poll, and the update
    // status only after its 60 s.
    await page.clock.runFor(intervalMs)
    const after = await counts()
    expect(after.get_update_status).toBe(before.get_update_status + 1)
    expect(after.get_link_status).toBe(before.get_link_status + 1 + Math.floor(intervalMs / 3000))
    for (const p of own) expect(after[p]).toBe(before[p] + 2)
    await page.clock.runFor(60_000)
    expect(await count(page, 'get_update_status')).toBe(before.get_update_status + 2)
    await page.context().close()
  })
})

describe('an unchanged answer renders nothing, and the ages still advance', () => {
  /** Counts every change of the page's content from here on. */
  const watchContent = (page: Page) =>
    page.evaluate(() => {
      const w = window as unknown as { __mutations: number }
      w.__mutations = 0
      new MutationObserver((records) => (w.__mutations += records.length)).observe(document.querySelector('.content')!, {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      })
    })
  const mutations = (page: Page) => page.evaluate(() => (window as unknown as { __mutations: number }).__mutations)
  const card = (page: Page, name: string) => page.locator('[data-testid="account-card"]', { hasText: name })
  const lastContact = (page: Page, name: string) =>
    card(page, name).locator('.stat-row', { hasText: 'Letzte Verbindung' }).locator('.stat-value').innerText()

  it('overview: equal polls change nothing on the page; an age moves on by itself; a changed answer shows', async () => {
    // Praxis Nord was last in touch 90 s ago: its age reads in minutes and changes at 120 s.
    const page = await openOnClock(pageFixtures(), '/', '[data-testid="account-card"]')
    expect(await lastContact(page, 'Praxis Nord')).toBe('vor 1 Minute')
    await watchContent(page)
    const polls = await count(page, 'get_link_status')

    await page.clock.runFor(15_000)
    expect(await count(page, 'get_link_status')).toBeGreaterThanOrEqual(polls + 4)
    expect(await mutations(page)).toBe(0)

    // The answers stay the same; the age advances all the same.
    await page.clock.runFor(20_000)
    expect(await lastContact(page, 'Praxis Nord')).toBe('vor 2 Minuten')
    expect(await card(page, 'Praxis Süd').innerText()).toContain('vor 2 Tagen')

    // A contact in seconds advances in steps of the polls' pace while the answer stays.
    const list = accounts().map((a) => (a.tenant_id === 't-praxis-nord' ? { ...a, last_daveziz_at: now() - 10 } : a))
    await setFixture(page, 'get_link_status', { ok: linkStatus(list) })
    await page.clock.runFor(3000)
    const seconds = async () => Number(/vor (\d+) Sekunden/.exec(await lastContact(page, 'Praxis Nord'))?.[1])
    const first = await seconds()
    await page.clock.runFor(6000)
    expect(await seconds()).toBe(first + 6)

    const counters = page.locator('[data-testid="counters"] .stat-row', { hasText: 'Offene Aufträge' }).locator('.stat-value')
    expect(await counters.innerText()).toBe('4')
    await setFixture(page, 'get_overview_counters', {
      ok: { open_jobs: 5, pending_results: 2, jobs_last_24h: 18, failed_last_24h: 1, per_account: [] },
    })
    await page.clock.runFor(3000)
    expect(await counters.innerText()).toBe('5')
    await page.context().close()
  })

  // The lists: an equal answer leaves every row as it is, a changed one replaces what changed. The
  // answers are made as the walk starts, so that no age they hold crosses a minute meanwhile.
  type ListCase = { path: string; intervalMs: number; before: string; after: string } & (
    | { cmd: 'recent_jobs'; answers: () => JobSummary[][] }
    | { cmd: 'list_accounts'; answers: () => AccountRow[][] }
    | { cmd: 'list_results'; answers: () => ResultSummary[][] }
  )
  it.each<ListCase>([
    {
      path: '/jobs',
      cmd: 'recent_jobs',
      intervalMs: 5000,
      answers: () => [[job({ job_id: 'j-1' })], [job({ job_id: 'j-1', status: 'uploaded' })]],
      before: 'Wartet auf Ergebnis',
      after: 'Hochgeladen',
    },
    {
      path: '/accounts',
      cmd: 'list_accounts',
      intervalMs: 3000,
      answers: () => [accounts(), accounts().map((a) => ({ ...a, company_name: a.company_name && a.company_name + ' Neu' }))],
      before: 'Praxis Nord',
      after: 'Praxis Nord Neu',
    },
    {
      path: '/results',
      cmd: 'list_results',
      intervalMs: 5000,
      answers: () => [resultRows(), resultRows().map((r) => (r.result_id === 'r-open' ? { ...r, patient_label: 'Neu, Nora' } : r))],
      before: 'Patient 0',
      after: 'Neu, Nora',
    },
  ])('$path: equal answers change no row', async ({ path, cmd, intervalMs, answers: make, before, after }) => {
    const answers = make()
    const page = await openOnClock(pageFixtures(fixtureOf(cmd, { ok: answers[0] })), path, 'tbody tr')
    await expect.poll(() => page.locator('tbody').innerText()).toContain(before)
    await watchContent(page)
    const polls = await count(page, cmd)
    await page.clock.runFor(intervalMs * 3)
    expect(await count(page, cmd)).toBeGreaterThanOrEqual(polls + 3)
    expect(await mutations(page)).toBe(0)

    await setFixture(page, cmd, { ok: answers[1] })
    await page.clock.runFor(intervalMs)
    await expect.poll(() => page.locator('tbody').innerText()).toContain(after)
    await page.context().close()
  })
})
