import { readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h } from 'vue'
import type { Envelope } from '@sentry/core'
import { installFixtures } from '../support/fixtureTransport'

// The same case table as the core's scrubbing, at the repository's shared test data.
const casesPath = resolve(dirname(fileURLToPath(import.meta.url)), '../../../../../tests/shared/scrub_cases.json')
interface ScrubCase {
  name?: string
  input: string
  expected: string
  kind?: string
}
const scrubCases = (JSON.parse(readFileSync(casesPath, 'utf8')) as ScrubCase[]).filter((c) => c.kind === undefined || c.kind === 'text')

const CONFIG = {
  dsn: 'https://0123456789abcdef0123456789abcdef@reports.velmor.example/42',
  release: '1.0.0',
  environment: 'prod',
  enabled: true,
}

type Module = typeof import('../../src/errorReporting')
let mod: Module
let sent: Envelope[]

/** A fresh copy of the module state and of the api it calls, with fixtures answering. */
async function load(config: unknown) {
  vi.resetModules()
  const api = await import('../../src/api')
  installFixtures(
    { get_error_reporting_config: config === undefined ? { err: 'Konfigurationsfehler: x' } : { ok: config } },
    api.setTransport,
  )
  mod = await import('../../src/errorReporting')
}

function init(app: ReturnType<typeof createApp>) {
  return mod.initErrorReporting(app, {
    transport: () => ({
      send: async (envelope: Envelope) => {
        sent.push(envelope)
        return {}
      },
      flush: async () => true,
    }),
  })
}

/** The error values of the events sent so far, in order. */
function sentValues(): string[] {
  const values: string[] = []
  for (const [, items] of sent) {
    for (const [header, payload] of items as unknown as [{ type: string }, { exception?: { values: { value: string }[] } }][]) {
      if (header.type === 'event') values.push(payload.exception?.values[0]?.value ?? '')
    }
  }
  return values
}

function sentEvents() {
  const events: Record<string, unknown>[] = []
  for (const [, items] of sent) {
    for (const [header, payload] of items as unknown as [{ type: string }, Record<string, unknown>][]) {
      if (header.type === 'event') events.push(payload)
    }
  }
  return events
}

beforeEach(() => {
  sent = []
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.restoreAllMocks()
})

describe('scrubText', () => {
  beforeEach(async () => {
    await load(CONFIG)
  })

  it.each(scrubCases.map((c) => [c.name ?? c.input, c]))('%s', (_name, c) => {
    expect(mod.scrubText((c as ScrubCase).input)).toBe((c as ScrubCase).expected)
  })

  // Characters where the browser's own \s and \b would part from the core's PCRE2 (UTF+UCP).
  it.each([
    ['Mongolian vowel separator ends the last name', '/a/b\u180Erest', '<pfad>\u180Erest'],
    ['line separator ends the last name', '/a/b\u2028rest', '<pfad>\u2028rest'],
    ['zero-width space does not end it', '/a/b\u200Brest', '<pfad>'],
    ['a non-ASCII digit before spool is a word character', 'x\u0663spool/a.txt', 'x\u0663spool/a.txt'],
    ['an underscore before spool is a word character', 'x_spool/a.txt', 'x_spool/a.txt'],
    ['a dash before spool is a boundary', 'x-spool/a.txt', 'x-<pfad>'],
  ])('%s', (_name, input, want) => {
    expect(mod.scrubText(input)).toBe(want)
  })

  it('is idempotent over the whole table', () => {
    for (const c of scrubCases) {
      const once = mod.scrubText(c.input)
      expect(mod.scrubText(once)).toBe(once)
    }
  })

  it('scrubUnknown scrubs texts only', () => {
    expect([mod.scrubUnknown('Nummer 1234567'), mod.scrubUnknown(1234567), mod.scrubUnknown(null)]).toEqual([
      'Nummer <zahl>',
      1234567,
      null,
    ])
  })
})

describe('hooks', () => {
  beforeEach(async () => {
    await load(CONFIG)
    await init(createApp({ render: () => null }))
  })

  it('beforeSend scrubs message, request address and exception values, and drops component properties', () => {
    const event = mod.beforeSend({
      type: undefined,
      message: 'Mail an a.b@example.com',
      request: { url: 'app://localhost/#/results?x=/home/anna/a.txt' },
      exception: { values: [{ type: 'Error', value: 'Kunde 1234567' }, { type: 'TypeError' }] },
      contexts: { vue: { componentName: 'Jobs', propsData: { patient: 'Muster' } } },
      tags: { t: 'C:\\x\\y' },
    })!
    expect(event.message).toBe('Mail an <email>')
    expect(event.request!.url).toBe('ap<pfad><pfad>')
    expect(event.exception!.values!.map((v) => v.value)).toEqual(['Kunde <zahl>', undefined])
    expect(event.contexts!.vue).toEqual({ componentName: 'Jobs' })
    expect(event.tags).toEqual({ t: 'C:\\x\\y' }) // tags are neither scrubbed nor cut here
  })

  it.each([
    ['a click', { category: 'ui.click', message: 'button' }, null],
    ['a console message', { category: 'console', message: 'x' }, null],
    ['no category', { message: 'x' }, null],
    [
      'a route change',
      { category: 'navigation', data: { from: '/#/jobs', to: '/#/results', n: 3 } },
      { category: 'navigation', data: { from: '<pfad>', to: '<pfad>', n: 3 } },
    ],
    ["the client's own", { category: 'sentry.event', message: 'Kunde 1234567' }, { category: 'sentry.event', message: 'Kunde <zahl>' }],
  ])('beforeBreadcrumb: %s', (_name, crumb, expected) => {
    expect(mod.beforeBreadcrumb(crumb)).toEqual(expected)
  })

  it('consent off drops events and breadcrumbs', () => {
    mod.setReportingEnabled(false)
    expect(mod.beforeSend({ type: undefined, message: 'x' })).toBeNull()
    expect(mod.beforeBreadcrumb({ category: 'navigation' })).toBeNull()
  })

  it('buildSentryOptions takes the configuration as it is', () => {
    const options = mod.buildSentryOptions(createApp({ render: () => null }), { ...CONFIG, enabled: false })
    expect(options).toMatchObject({ dsn: CONFIG.dsn, release: '1.0.0', environment: 'prod', enabled: false, sendDefaultPii: false })
    expect(options.integrations).toHaveLength(2)
    expect(options).not.toHaveProperty('tracesSampleRate')
  })
})

describe('early capture and set-up', () => {
  function earlyErrors(n: number) {
    for (let i = 1; i <= n; i++) {
      window.dispatchEvent(new ErrorEvent('error', { error: new Error(`früh ${i}`), message: `früh ${i}` }))
    }
  }

  it('25 errors before the configuration, consent on: the first 20 are sent in order', async () => {
    await load(CONFIG)
    const app = createApp({ render: () => null })
    mod.installEarlyCapture(app)
    earlyErrors(25)
    await init(app)
    await vi.waitFor(() => expect(sentValues()).toHaveLength(20), { timeout: 10000 })
    expect(sentValues()).toEqual(Array.from({ length: 20 }, (_, i) => `früh ${i + 1}`))
  })

  it('consent off: none is sent, and consent given later does not send them', async () => {
    await load({ ...CONFIG, enabled: false })
    const app = createApp({ render: () => null })
    mod.installEarlyCapture(app)
    earlyErrors(3)
    await init(app)
    mod.setReportingEnabled(true)
    await new Promise((r) => setTimeout(r, 50))
    expect(sentValues()).toEqual([])
  })

  it.each([
    ['no endpoint', { ...CONFIG, dsn: null }],
    ['an empty endpoint', { ...CONFIG, dsn: '' }],
    ['a failing configuration command', undefined],
  ])('%s: no client and nothing sent', async (_name, config) => {
    await load(config)
    const app = createApp({ render: () => null })
    mod.installEarlyCapture(app)
    earlyErrors(2)
    const Sentry = await import('@sentry/vue')
    const before = Sentry.getClient()
    await init(app)
    expect(Sentry.getClient()).toBe(before)
    await new Promise((r) => setTimeout(r, 50))
    expect(sentValues()).toEqual([])
  })

  it('an error inside a component after set-up is reported once; with consent off nothing is sent or stored', async () => {
    await load(CONFIG)
    const Boom = defineComponent({
      setup() {
        throw new Error('Komponente 1234567')
      },
      render: () => null,
    })
    const app = createApp({ render: () => h(Boom) })
    mod.installEarlyCapture(app)
    await init(app)
    app.mount(document.createElement('div'))
    await vi.waitFor(() => expect(sentValues()).toEqual(['Komponente <zahl>']), { timeout: 10000 })
    await new Promise((r) => setTimeout(r, 50))
    expect(sentValues()).toHaveLength(1)
    expect(sentEvents()[0]).not.toHaveProperty('contexts.vue.propsData')

    const Sentry = await import('@sentry/vue')
    mod.setReportingEnabled(false)
    Sentry.addBreadcrumb({ category: 'navigation', data: { from: '/#/a', to: '/#/b' } })
    Sentry.captureException(new Error('nach Widerruf'))
    await new Promise((r) => setTimeout(r, 50))
    expect(sentValues()).toHaveLength(1)

    // Consent back on: the breadcrumb recorded while it was off was never stored.
    mod.setReportingEnabled(true)
    Sentry.captureException(new Error('wieder an'))
    await vi.waitFor(() => expect(sentValues()).toHaveLength(2), { timeout: 10000 })
    const crumbs = (sentEvents()[1].breadcrumbs ?? []) as { category?: string }[]
    expect(crumbs.filter((b) => b.category === 'navigation')).toEqual([])
  })
})
