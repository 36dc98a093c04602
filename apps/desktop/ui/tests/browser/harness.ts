import { execFileSync } from 'node:child_process'
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import { mkdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, extname, join, normalize, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type Browser, type Page } from 'playwright-core'
import { afterAll, beforeAll } from 'vitest'
import type { Command } from '../support/commands'
import { createFakeCore, type CommandFixture, type Fixtures } from '../support/fakeCore'

// Browser walks: Debian's chromium (from PATH, never a downloaded browser) against the built dist/,
// served from 127.0.0.1, with a fake native "ipc" handler that answers from fixtures exactly as the
// desktop program's script message handler does (see the envelope comment in src/api.ts).

const here = dirname(fileURLToPath(import.meta.url))
export const uiRoot = resolve(here, '../..')
const distDir = join(uiRoot, 'dist')
export const screenshotDir = join(uiRoot, 'test-results', 'screenshots')

const CHROMIUM_FLAGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
}

function chromiumPath(): string {
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim()
}

export function listen(handler: (req: IncomingMessage, res: ServerResponse) => void): Promise<{ server: Server; origin: string }> {
  const server = createServer(handler)
  return new Promise((ok) => {
    server.listen(0, '127.0.0.1', () => {
      const address = server.address()
      if (address === null || typeof address === 'string') throw new Error('no port')
      ok({ server, origin: `http://127.0.0.1:${address.port}` })
    })
  })
}

export function close(server: Server): Promise<void> {
  server.closeAllConnections()
  return new Promise((ok) => server.close(() => ok()))
}

/** Serves dist/ the way the program's asset scheme does: files only, index.html at the root. */
export function serveDist() {
  statSync(join(distDir, 'index.html')) // the bundle must have been built
  return listen((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
    const file = normalize(join(distDir, path === '/' ? 'index.html' : path))
    if (!file.startsWith(distDir)) {
      res.writeHead(403).end()
      return
    }
    try {
      const body = readFileSync(file)
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
}

export async function launch(): Promise<Browser> {
  return chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_FLAGS, headless: true })
}

/**
 * The built bundle served and one chromium, for the walks of one test file: started before its
 * first test, ended after its last. `open` gives a page at an address of the bundle, answered from
 * the fixtures.
 */
export function browserSession() {
  let server: Server | undefined
  const session = {
    browser: undefined as unknown as Browser,
    origin: '',
    async open(fixtures: Fixtures, path = '/', size = SIZES[0]): Promise<Page> {
      const page = await openPage(session.browser, session.origin, fixtures, size)
      await page.goto(`${session.origin}/#${path}`)
      return page
    },
  }
  beforeAll(async () => {
    ;({ server, origin: session.origin } = await serveDist())
    session.browser = await launch()
  })
  afterAll(async () => {
    await session.browser?.close()
    if (server) await close(server)
  })
  return session
}

/** A page whose native handler answers from `fixtures`; `window.__fakeCore.calls` records the calls. */
export async function openPage(
  browser: Browser,
  origin: string,
  fixtures: Fixtures,
  size: { width: number; height: number } = { width: 1200, height: 700 },
  extraInit = '',
): Promise<Page> {
  const context = await browser.newContext({ viewport: size, locale: 'de-AT', timezoneId: 'Europe/Vienna' })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin })
  const page = await context.newPage()
  await page.addInitScript({
    content: `
      (() => {
        const createFakeCore = ${createFakeCore.toString()};
        const core = createFakeCore(${JSON.stringify(fixtures)});
        window.__fakeCore = core;
        window.webkit = { messageHandlers: { ipc: { postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          const out = core.answer(cmd, args);
          if (out.kind === 'hang') return new Promise(() => {});
          return new Promise((resolve, reject) => setTimeout(() => {
            if (out.kind === 'ok') resolve(JSON.stringify(out.value === undefined ? null : out.value));
            else reject(typeof out.value === 'string' ? Object.assign(new Error(out.value), { name: 'UnknownError' }) : out.value);
          }, out.delayMs || 0));
        } } } };
      })();
      ${extraInit}
    `,
  })
  return page
}

export function calls(page: Page, cmd?: string): Promise<{ cmd: string; args: Record<string, unknown> }[]> {
  return page.evaluate((c) => {
    const all = (window as unknown as { __fakeCore: { calls: { cmd: string; args: Record<string, unknown> }[] } }).__fakeCore.calls
    return c ? all.filter((x) => x.cmd === c) : all
  }, cmd ?? null)
}

/** Waits for two frames: events the browser sends with the next frame (scroll, resize) have passed. */
export function nextFrames(page: Page): Promise<void> {
  return page.evaluate(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))))
}

/** Replaces the fake core's answer to `cmd` from now on. */
export function setFixture<C extends Command>(page: Page, cmd: C, fixture: CommandFixture<C>): Promise<void> {
  return page.evaluate(
    ([c, f]) => (window as unknown as { __fakeCore: { set: (c: string, f: unknown) => void } }).__fakeCore.set(c as string, f),
    [cmd, fixture] as const,
  )
}

/** How often the page has sent `cmd`. */
export async function count(page: Page, cmd: string): Promise<number> {
  return (await calls(page, cmd)).length
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true })
  const { width, height } = page.viewportSize()!
  await page.screenshot({ path: join(screenshotDir, `${name}-${width}x${height}.png`) })
}

export const SIZES = [
  { width: 1200, height: 700 },
  { width: 600, height: 400 },
]
