import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Server } from 'node:http'
import type { Browser } from 'playwright-core'
import { paired } from '../fixtures/paired'
import type { Fixtures } from '../support/fakeCore'
import { close, launch, listen, openPage, serveDist } from './harness'

// The front end's reports in a real browser, received by a small envelope endpoint on 127.0.0.1.

interface ReportEvent {
  exception?: { values: { value: string }[] }
  breadcrumbs?: { category?: string; data?: Record<string, unknown> }[]
  request?: { url?: string }
}

let browser: Browser
let assets: { server: Server; origin: string }
let reports: { server: Server; origin: string }
let events: ReportEvent[] = []

beforeAll(async () => {
  assets = await serveDist()
  reports = await listen((req, res) => {
    const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*' }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end()
      return
    }
    let body = ''
    req.on('data', (chunk) => (body += chunk))
    req.on('end', () => {
      // An envelope: a header line, then item header and item payload lines.
      const lines = body.split('\n').filter((l) => l !== '')
      for (let i = 1; i + 1 < lines.length; i += 2) {
        if (JSON.parse(lines[i]).type === 'event') events.push(JSON.parse(lines[i + 1]))
      }
      res.writeHead(200, { ...cors, 'content-type': 'application/json' }).end('{}')
    })
  })
  browser = await launch()
})
afterAll(async () => {
  await browser?.close()
  if (assets) await close(assets.server)
  if (reports) await close(reports.server)
})

function fixtures(enabled: boolean, delayMs: number): Fixtures {
  const port = new URL(reports.origin).port
  return {
    ...paired,
    get_error_reporting_config: {
      ok: { dsn: `http://0123456789abcdef0123456789abcdef@127.0.0.1:${port}/7`, release: '1.0.0', environment: 'prod', enabled },
      delayMs,
    },
  }
}

// Errors thrown by the page itself before the configuration has arrived.
const EARLY_ERRORS = `
  window.addEventListener('DOMContentLoaded', () => {
    for (let i = 1; i <= 3; i++) setTimeout(() => { throw new Error('früh ' + i + ' Kunde 1234567') }, 10 * i);
  });
`

const values = () => events.map((e) => e.exception?.values[0]?.value ?? '')

describe('front-end error reports', () => {
  it('early errors are sent after set-up in order and scrubbed; a route change is a "<pfad>" breadcrumb, a click none', async () => {
    events = []
    const page = await openPage(browser, assets.origin, fixtures(true, 600), undefined, EARLY_ERRORS)
    // The order in which the page sends them; the reports travel as concurrent requests, so the
    // server may see them in another order.
    const sent: string[] = []
    page.on('request', (r) => {
      if (!r.url().startsWith(reports.origin) || r.method() !== 'POST') return
      const lines = (r.postData() ?? '').split('\n').filter((l) => l !== '')
      for (let i = 1; i + 1 < lines.length; i += 2) {
        if (JSON.parse(lines[i]).type === 'event') sent.push(JSON.parse(lines[i + 1]).exception?.values[0]?.value ?? '')
      }
    })
    await page.goto(`${assets.origin}/#/`)
    const early = ['früh 1 Kunde <zahl>', 'früh 2 Kunde <zahl>', 'früh 3 Kunde <zahl>']
    await expect.poll(() => [...values()].sort(), { timeout: 20000 }).toEqual(early)
    // The browser tells of its requests through its own channel, which can arrive after the
    // endpoint has had them.
    await expect.poll(() => [...sent], { timeout: 20000 }).toEqual(early)

    await page.locator('.nav-entry', { hasText: 'Aufträge' }).click()
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/jobs')
    await page.locator('.content h1').click()
    await page.evaluate(() => {
      console.log('nichts davon')
      setTimeout(() => {
        throw new Error('später')
      })
    })
    await expect.poll(values, { timeout: 20000 }).toContain('später')
    const crumbs = events.find((e) => e.exception?.values[0]?.value === 'später')!.breadcrumbs ?? []
    // Only route changes (the router rewrites the current history entry before it pushes the next,
    // so one change may give two), no click, no console message.
    const own = crumbs.filter((b) => !b.category?.startsWith('sentry.'))
    expect(own.length).toBeGreaterThan(0)
    for (const b of own) expect(b).toMatchObject({ category: 'navigation', data: { from: '<pfad>', to: '<pfad>' } })
    await page.context().close()
  })

  it('consent off: nothing is sent, not even after the page has run a while', async () => {
    events = []
    const page = await openPage(browser, assets.origin, fixtures(false, 300), undefined, EARLY_ERRORS)
    await page.goto(`${assets.origin}/#/`)
    await expect
      .poll(async () =>
        (
          await page.evaluate(() => (window as unknown as { __fakeCore: { calls: { cmd: string }[] } }).__fakeCore.calls.map((c) => c.cmd))
        ).includes('get_error_reporting_config'),
      )
      .toBe(true)
    await page.evaluate(() => new Promise((r) => setTimeout(r, 1000)))
    await page.evaluate(() =>
      setTimeout(() => {
        throw new Error('ohne Zustimmung')
      }),
    )
    await page.evaluate(() => new Promise((r) => setTimeout(r, 1000)))
    expect(events).toEqual([])
    await page.context().close()
  })
})
