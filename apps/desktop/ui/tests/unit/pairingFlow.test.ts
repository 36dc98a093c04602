import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { usePairingFlow } from '../../src/pairingFlow'
import PairingBody from '../../src/components/PairingBody.vue'
import PairingDialog from '../../src/components/PairingDialog.vue'
import { installFixtures, settle } from '../support/fixtureTransport'
import { account, deviceCode } from '../support/records'

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

/** Seconds after start at which each poll_activation was sent. */
async function pollTimes(core: ReturnType<typeof installFixtures>, untilSecs: number): Promise<number[]> {
  const times: number[] = []
  for (let t = 1; t <= untilSecs; t++) {
    const before = core.count('poll_activation')
    await vi.advanceTimersByTimeAsync(1000)
    if (core.count('poll_activation') > before) times.push(t)
  }
  return times
}

describe('pairing flow timing', () => {
  it('an interval of 0 polls every second', async () => {
    const core = installFixtures({
      start_device_authorization: { ok: { ...deviceCode, interval: 0 } },
      poll_activation: { ok: { status: 'pending' } },
    })
    const flow = usePairingFlow(() => {})
    await flow.start()
    expect(flow.phase.value).toBe('waiting')
    expect(await pollTimes(core, 4)).toEqual([1, 2, 3, 4])
    flow.stop()
  })

  it('two slow_down answers on 5 s make the following polls 15 s apart', async () => {
    const core = installFixtures({
      start_device_authorization: { ok: deviceCode },
      poll_activation: [{ ok: { status: 'slow_down' } }, { ok: { status: 'slow_down' } }, { ok: { status: 'pending' } }],
    })
    const flow = usePairingFlow(() => {})
    await flow.start()
    // 5 → slow_down → +10 → slow_down → +15 → pending → +15
    expect(await pollTimes(core, 50)).toEqual([5, 15, 30, 45])
    flow.stop()
  })

  it('a poll that hangs is never joined by another one', async () => {
    const core = installFixtures({ start_device_authorization: { ok: deviceCode }, poll_activation: { hang: true } })
    const flow = usePairingFlow(() => {})
    await flow.start()
    await vi.advanceTimersByTimeAsync(120000)
    expect(core.count('poll_activation')).toBe(1)
    flow.stop()
  })

  it('a rejected poll is retried silently at the same interval', async () => {
    const core = installFixtures({
      start_device_authorization: { ok: deviceCode },
      poll_activation: [{ err: 'Netzwerkfehler' }, { ok: { status: 'pending' } }],
    })
    const flow = usePairingFlow(() => {})
    await flow.start()
    expect(await pollTimes(core, 10)).toEqual([5, 10])
    expect(flow.phase.value).toBe('waiting')
    flow.stop()
  })

  it('stop while a poll is pending sends no further poll', async () => {
    const core = installFixtures({ start_device_authorization: { ok: deviceCode }, poll_activation: { ok: { status: 'pending' } } })
    const flow = usePairingFlow(() => {})
    await flow.start()
    await vi.advanceTimersByTimeAsync(5000)
    flow.stop()
    await vi.advanceTimersByTimeAsync(60000)
    expect(core.count('poll_activation')).toBe(1)
  })
})

describe('pairing flow outcomes', () => {
  it.each([
    ['denied', { status: 'denied' }, 'Die Aktivierung wurde abgelehnt.'],
    ['expired', { status: 'expired' }, 'Der Aktivierungscode ist abgelaufen. Bitte erneut versuchen.'],
    [
      'error with message',
      { status: 'error', message: 'Unerwarteter OAuth-Fehler: invalid_client' },
      'Unerwarteter OAuth-Fehler: invalid_client',
    ],
    ['error without message', { status: 'error', message: '' }, 'Aktivierung fehlgeschlagen.'],
  ])('%s ends the flow with its text', async (_name, answer, text) => {
    const core = installFixtures({ start_device_authorization: { ok: deviceCode }, poll_activation: { ok: answer } })
    const onPaired = vi.fn()
    const flow = usePairingFlow(onPaired)
    await flow.start()
    await vi.advanceTimersByTimeAsync(60000)
    expect(flow.phase.value).toBe('terminal')
    expect(flow.statusMessage.value).toBe(text)
    expect(core.count('poll_activation')).toBe(1)
    expect(onPaired).not.toHaveBeenCalled()
  })

  it('approval calls onPaired once and stops polling', async () => {
    const core = installFixtures({ start_device_authorization: { ok: deviceCode }, poll_activation: { ok: { status: 'approved' } } })
    const onPaired = vi.fn()
    const flow = usePairingFlow(onPaired)
    await flow.start()
    await vi.advanceTimersByTimeAsync(60000)
    expect(onPaired).toHaveBeenCalledTimes(1)
    expect(core.count('poll_activation')).toBe(1)
    expect(flow.phase.value).toBe('waiting')
  })

  it.each([
    [
      'a text',
      'Verbindung fehlgeschlagen: refused (Ziel: https://velmor.example)',
      'Verbindung fehlgeschlagen: refused (Ziel: https://velmor.example)',
    ],
    ['an error object', { __error: 'Keine Verbindung' }, 'Keine Verbindung'],
    ['nothing useful', { code: 1 }, 'Aktivierung konnte nicht gestartet werden.'],
  ])('a failed start with %s', async (_name, failure, text) => {
    installFixtures({})
    const { setTransport } = await import('../../src/api')
    setTransport({
      invoke: () => Promise.reject(typeof failure === 'object' && '__error' in failure ? new Error(failure.__error) : failure),
    })
    const flow = usePairingFlow(() => {})
    await flow.start()
    expect(flow.phase.value).toBe('terminal')
    expect(flow.statusMessage.value).toBe(text)
  })

  it('takes code and addresses from the answer, none for an absent complete address', async () => {
    installFixtures({
      start_device_authorization: { ok: { ...deviceCode, verification_uri_complete: null } },
      poll_activation: { hang: true },
    })
    const flow = usePairingFlow(() => {})
    await flow.start()
    expect([flow.userCode.value, flow.verificationUri.value, flow.verificationUriComplete.value]).toEqual([
      'WDJB-MJHT',
      'https://velmor.example/device',
      null,
    ])
    flow.stop()
  })
})

describe('pairing view', () => {
  const waiting = {
    phase: 'waiting' as const,
    userCode: 'WDJB-MJHT',
    verificationUri: 'https://velmor.example/device',
    verificationUriComplete: 'https://velmor.example/device?user_code=WDJB-MJHT',
    statusMessage: '',
  }

  it('shows the waiting phase texts', () => {
    const w = mount(PairingBody, { props: waiting })
    expect(w.text()).toContain('Aktivierungscode')
    expect(w.find('.pairing-text').text()).toBe(
      'Öffnen Sie https://velmor.example/device im Browser (in Velmor angemeldet) und geben Sie diesen Code ein, um das Gerät freizugeben.',
    )
    expect(w.find('strong').text()).toBe('https://velmor.example/device')
    expect(w.text()).toContain('Warten auf Freigabe…')
  })

  it('a second copy within 2 s keeps the check mark until 2 s after it', async () => {
    const writeText = vi.fn(() => Promise.resolve())
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    const w = mount(PairingBody, { props: waiting })
    const button = () => w.find('.copy-button')
    await button().trigger('click')
    await settle()
    expect(button().attributes('aria-label')).toBe('Kopiert')
    await vi.advanceTimersByTimeAsync(1500)
    await button().trigger('click')
    await settle()
    await vi.advanceTimersByTimeAsync(1000) // 2.5 s after the first copy
    expect(button().attributes('aria-label')).toBe('Kopiert')
    await vi.advanceTimersByTimeAsync(1000)
    expect(button().attributes('aria-label')).toBe('Code kopieren')
    expect(writeText).toHaveBeenCalledWith('WDJB-MJHT')
  })

  it('a failing clipboard shows the hint', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('no')) }, configurable: true })
    const w = mount(PairingBody, { props: waiting })
    await w.find('.copy-button').trigger('click')
    await settle()
    expect(w.text()).toContain('Kopieren nicht möglich. Bitte den Code manuell eingeben.')
  })

  it.each([
    ['the complete address when present', waiting.verificationUriComplete, waiting.verificationUriComplete],
    ['the plain address when the complete one is empty', '', waiting.verificationUri],
    ['the plain address when the complete one is absent', null, waiting.verificationUri],
  ])('opens %s', async (_name, complete, opened) => {
    const core = installFixtures({ 'plugin:opener|open_url': { ok: null } })
    const w = mount(PairingBody, { props: { ...waiting, verificationUriComplete: complete } })
    await w.find('.btn-primary').trigger('click')
    await settle()
    expect(core.calls).toEqual([{ cmd: 'plugin:opener|open_url', args: { url: opened } }])
    expect(w.text()).toContain('Die Aktivierungsseite wurde im Browser geöffnet.')
    await vi.advanceTimersByTimeAsync(3000)
    expect(w.text()).not.toContain('Die Aktivierungsseite wurde im Browser geöffnet.')
  })

  it('a failed open shows the hint in error colour', async () => {
    installFixtures({ 'plugin:opener|open_url': { err: 'no browser' } })
    const w = mount(PairingBody, { props: waiting })
    await w.find('.btn-primary').trigger('click')
    await settle()
    expect(w.find('.hint-error').text()).toBe('Die Seite konnte nicht geöffnet werden. Bitte die Adresse manuell im Browser aufrufen.')
  })

  it('the starting and terminal phases', async () => {
    const starting = mount(PairingBody, { props: { ...waiting, phase: 'starting' } })
    expect(starting.text()).toBe('Aktivierung wird vorbereitet…')
    const terminal = mount(PairingBody, { props: { ...waiting, phase: 'terminal', statusMessage: 'Die Aktivierung wurde abgelehnt.' } })
    expect(terminal.find('[role="alert"]').text()).toBe('Die Aktivierung wurde abgelehnt.')
    await terminal.find('button').trigger('click')
    expect(terminal.find('button').text()).toBe('Erneut versuchen')
    expect(terminal.emitted('retry')).toHaveLength(1)
  })

  it.each([
    [
      'for a further account',
      undefined,
      {},
      'Ist die Praxis dieses Logins hier schon verbunden, übernimmt die Anmeldung deren Account: Aufträge und Ergebnisse bleiben erhalten, ein zweiter Account derselben Praxis entsteht nicht.',
    ],
    [
      'for a new activation of an account',
      account({ tenant_id: 't-nord', company_name: 'Praxis Nord', last_exit: 'reonboarding_required' }),
      { tenantId: 't-nord' },
      'Neu-Aktivierung von „Praxis Nord“: bitte mit dem Velmor-Login dieser Praxis anmelden. Das Login einer anderen Praxis wird abgelehnt, „Praxis Nord“ bleibt dann unverändert.',
    ],
  ])('the dialog %s says whose login it takes and asks the core for that', async (_name, reactivate, args, text) => {
    const core = installFixtures({ start_device_authorization: { ok: deviceCode }, poll_activation: { ok: { status: 'pending' } } })
    const w = mount(PairingDialog, { attachTo: document.body, props: { reactivate } })
    await settle()
    expect(w.find('[data-testid="pairing-scope"]').text().replace(/\s+/g, ' ')).toBe(text)
    expect(core.calls.filter((c) => c.cmd === 'start_device_authorization')).toEqual([{ cmd: 'start_device_authorization', args }])
    // "Erneut versuchen" starts again for the same account.
    core.set('poll_activation', { ok: { status: 'expired' } })
    await vi.advanceTimersByTimeAsync(5000)
    const retry = w.findAll('button').find((b) => b.text() === 'Erneut versuchen')!
    await retry.trigger('click')
    await settle()
    expect(core.calls.filter((c) => c.cmd === 'start_device_authorization').map((c) => c.args)).toEqual([args, args])
    w.unmount()
  })

  it('closing the dialog while a poll is pending sends no further poll', async () => {
    const core = installFixtures({ start_device_authorization: { ok: deviceCode }, poll_activation: { ok: { status: 'pending' } } })
    const w = mount(PairingDialog, { attachTo: document.body })
    await settle()
    await vi.advanceTimersByTimeAsync(5000)
    expect(core.count('poll_activation')).toBe(1)
    const cancel = w.findAll('button').find((b) => b.text() === 'Abbrechen')!
    await cancel.trigger('click')
    expect(w.emitted('close')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(60000)
    expect(core.count('poll_activation')).toBe(1)
    w.unmount()
  })
})
