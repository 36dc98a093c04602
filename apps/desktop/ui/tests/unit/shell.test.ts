import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import App from '../../src/App.vue'
import { createAppRouter } from '../../src/router'
import { connectionState, updateEntry } from '../../src/components/sidebarState'
import { linkStatus } from '../../src/composables/useLinkStatus'
import { updateStatus } from '../../src/composables/useUpdateStatus'
import type { AccountRow, UpdateStatus } from '../../src/api'
import { installFixtures, settle } from '../support/fixtureTransport'
import { account, deviceCode, linkConfigUnreadable, linkPaired, linkUnpaired, updateIdle } from '../support/records'

describe('connection state line', () => {
  const ok = account({ connected: true })
  const connecting = account({ connected: false, connecting: true })
  const down = account({ connected: false, connecting: false })
  const revoked = account({ connected: false, last_exit: 'revoked' })
  const reonboard = account({ connected: true, last_exit: 'reonboarding_required' })
  it.each<[string, AccountRow[], string, string]>([
    ['no accounts', [], 'neutral', 'Status unbekannt'],
    ['re-activation needed wins over connected', [ok, reonboard], 'warn', 'Neu-Aktivierung nötig'],
    ['all connected', [ok, ok], 'ok', 'Verbunden'],
    ['connecting and connected', [ok, connecting], 'neutral', 'Verbindungsaufbau …'],
    ['one connected, one revoked', [ok, revoked], 'warn', 'Teilweise verbunden'],
    ['revoked alone', [revoked], 'error', 'Getrennt'],
    ['connecting and down, none connected', [connecting, down], 'error', 'Getrennt'],
    ['connected, connecting and down', [ok, connecting, down], 'warn', 'Teilweise verbunden'],
  ])('%s', (_name, accounts, tone, text) => {
    expect(connectionState(accounts)).toEqual({ tone, text })
  })
})

describe('update entry', () => {
  const s = (state: UpdateStatus['state'], version: string | null = null, message: string | null = null) => ({ state, version, message })
  it.each<[string, UpdateStatus | null, boolean, string[] | null, string | null, boolean]>([
    ['no status', null, false, null, null, false],
    ['idle', s('idle', '1.2.0'), false, null, null, false],
    ['available with version', s('available', '1.2.0'), false, ['Neue Version 1.2.0', 'Herunterladen'], 'warn', false],
    ['available while downloading', s('available', '1.2.0'), true, ['Neue Version 1.2.0', 'Wird geladen …'], 'warn', true],
    ['available without version', s('available'), false, ['Update verfügbar'], 'warn', false],
    ['available without version, downloading', s('available'), true, ['Update wird geladen …'], 'warn', true],
    ['ready with version', s('ready', '1.2.0'), false, ['Neue Version 1.2.0', 'Jetzt neu starten'], 'warn', false],
    ['ready without version', s('ready'), false, ['Jetzt neu starten'], 'warn', false],
    ['failed, even with a version', s('failed', '1.2.0', 'Signatur ungültig'), false, ['Update fehlgeschlagen'], 'error', false],
  ])('%s', (_name, status, busy, lines, tone, disabled) => {
    const entry = updateEntry(status, busy)
    if (lines === null) {
      expect(entry).toBeNull()
      return
    }
    expect(entry).toMatchObject({ lines, tone, disabled })
  })

  it('a failure carries its message as tooltip and opens the diagnostics tab', () => {
    expect(updateEntry(s('failed', null, 'Signatur ungültig'), false)).toMatchObject({
      tooltip: 'Signatur ungültig',
      opensDiagnostics: true,
    })
  })
})

describe('routes, guard and link-status follower', () => {
  let app: VueWrapper | null = null
  beforeEach(() => {
    vi.useFakeTimers()
    linkStatus.value = null
    updateStatus.value = null
  })
  afterEach(() => {
    app?.unmount()
    app = null
    vi.useRealTimers()
  })

  async function start(path: string) {
    window.location.hash = `#${path}`
    const router = createAppRouter()
    app = mount(App, { global: { plugins: [router] }, attachTo: document.body })
    await router.isReady()
    await settle(10)
    return router
  }

  const base = {
    get_update_status: { ok: updateIdle },
    start_device_authorization: { ok: deviceCode },
    poll_activation: { ok: { status: 'pending' } },
  }

  it.each([
    ['no binding: an address leads to pairing, without sidebar', linkUnpaired, '/jobs', '/pairing'],
    ['the link status fails: pairing', null, '/', '/pairing'],
    ['a binding and /pairing: the overview', linkPaired(), '/pairing', '/'],
    ['/settings opens its first tab', linkPaired(), '/settings', '/settings/general'],
    ['/about opens its first tab', linkPaired(), '/about', '/about/general'],
    ['an unknown address keeps the shell with an empty content area', linkPaired(), '/nirgends', '/nirgends'],
    ['config.bin unreadable: every address leads to its screen', linkConfigUnreadable, '/jobs', '/config-problem'],
    ['config.bin unreadable: not the pairing page either', linkConfigUnreadable, '/pairing', '/config-problem'],
    ['readable again without a binding: pairing', linkUnpaired, '/config-problem', '/pairing'],
    ['a binding and the screen: the overview', linkPaired(), '/config-problem', '/'],
  ])('%s', async (_name, link, from, to) => {
    const core = installFixtures({ ...base, get_link_status: link ? { ok: link } : { err: 'kaputt' } })
    const router = await start(from)
    expect(router.currentRoute.value.path).toBe(to)
    expect(app!.find('.sidebar').exists()).toBe(to !== '/pairing' && to !== '/config-problem')
    // No pairing starts while a pairing could not be stored.
    if (to === '/config-problem') expect(core.count('start_device_authorization')).toBe(0)
  })

  it('the last account removed: within one tick the pairing page; approval: the overview at once', async () => {
    const core = installFixtures({ ...base, get_link_status: { ok: linkPaired() } })
    const router = await start('/accounts')
    expect(router.currentRoute.value.path).toBe('/accounts')
    core.set('get_link_status', { ok: linkUnpaired })
    await vi.advanceTimersByTimeAsync(3000)
    await settle(10)
    expect(router.currentRoute.value.path).toBe('/pairing')

    core.set('poll_activation', { ok: { status: 'approved' }, set: { get_link_status: { ok: linkPaired() } } })
    const ticks = core.count('get_link_status')
    await vi.advanceTimersByTimeAsync(5000) // the poll; the next link tick is not due yet
    await settle(10)
    expect(router.currentRoute.value.path).toBe('/')
    expect(core.count('get_link_status')).toBeGreaterThan(ticks)
  })

  it('navigation labels, badge and highlights', async () => {
    installFixtures({ ...base, get_link_status: { ok: linkPaired([account()], 3) } })
    const router = await start('/settings/lab')
    const labels = app!.findAll('.nav .nav-entry').map((e) => e.find('span').text())
    expect(labels).toEqual(['Übersicht', 'Aufträge', 'Ergebnisse', 'Geräte', 'Accounts', 'Einstellungen'])
    expect(app!.find('[data-testid="open-results"]').text()).toBe('3')
    expect(app!.find('.nav-current').text()).toBe('Einstellungen')
    await router.push('/about/libraries')
    await settle()
    expect(app!.find('.nav-current').text()).toBe('Über die App')
    linkStatus.value = linkPaired([account()], 0)
    await settle()
    expect(app!.find('[data-testid="open-results"]').exists()).toBe(false)
    expect(app!.find('[data-testid="connection"]').text()).toBe('Verbunden')
  })
})
