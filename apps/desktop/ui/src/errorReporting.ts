import type { App } from 'vue'
import { breadcrumbsIntegration, captureException, getClient, init, vueIntegration } from '@sentry/vue'
import type { Breadcrumb, BrowserOptions, ErrorEvent as ReportEvent } from '@sentry/vue'
import { getErrorReportingConfig, type ErrorReportingConfig } from './api'

// Front-end error reports go to the same service as the core's, under the same endpoint, release,
// environment and consent, and scrubbed with the same pattern and replacement texts, so that one
// message scrubbed on either side is grouped together by the service.
//
// The report client is part of the main script module, so that the page loads no script of its own
// for it, but it is set up only after the page has mounted, and only once the core's configuration
// names an endpoint. Errors before that are held (installEarlyCapture) and sent once it is there.

export const MAX_BUFFERED_ERRORS = 20

let reportingEnabled = false
let initialized = false
const bufferedErrors: unknown[] = []

/**
 * The redaction pattern: UUIDs (kept), e-mail addresses, paths (drive letter, rooted, inside the
 * spool) and runs of six or more digits, tried in this order at each position. The core compiles
 * the same alternatives with PCRE2 in UTF+UCP mode; the browser's `\s` and `\b` differ from that
 * (its white space has U+FEFF but lacks U+0085, its word boundary knows ASCII letters only), so
 * both are spelled out here with Unicode property classes:
 *   white space = White_Space plus U+180E, exactly PCRE2's UCP `\s` (its horizontal-space list
 *                 still carries the Mongolian vowel separator);
 *   `\b` before "spool" = no word character (letter, number or underscore) right before it,
 *                 since "s" itself is one.
 */
const WS = String.raw`\p{White_Space}\u180E`
const NOT_LAST = String.raw`[^${WS}"'/\\]*`
export const REDAKTION = new RegExp(
  [
    String.raw`(?<uuid>[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})`,
    String.raw`(?<email>[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})`,
    String.raw`(?<pfad>[A-Za-z]:[\\/](?:[^\r\n"'/\\]+[\\/])*${NOT_LAST}` +
      String.raw`|\/(?:[^\r\n"'/]+\/)+${NOT_LAST}` +
      String.raw`|(?<![\p{L}\p{N}_])spool[\/\\](?:[^\r\n"'/\\]+[\/\\])*${NOT_LAST})`,
    String.raw`(?<zahl>[0-9]{6,})`,
  ].join('|'),
  'gu',
)

export function scrubText(text: string): string {
  return text.replace(REDAKTION, (match: string, ...rest: unknown[]) => {
    const groups = rest[rest.length - 1] as Record<string, string | undefined>
    if (groups.uuid !== undefined) return match
    if (groups.email !== undefined) return '<email>'
    if (groups.pfad !== undefined) return '<pfad>'
    return '<zahl>'
  })
}

export function scrubUnknown(value: unknown): unknown {
  return typeof value === 'string' ? scrubText(value) : value
}

function hold(error: unknown): void {
  if (initialized) return
  if (bufferedErrors.length < MAX_BUFFERED_ERRORS) bufferedErrors.push(error)
}

/** Holds errors that happen before the client exists. Called once, before mounting. */
export function installEarlyCapture(app: App): void {
  window.addEventListener('error', (event) => {
    hold(event.error ?? event.message)
  })
  window.addEventListener('unhandledrejection', (event) => {
    hold(event.reason)
  })
  // Stays installed after set-up: the client's component integration wraps it, captures the error
  // itself and calls this, which then only writes to the console.
  app.config.errorHandler = (error: unknown) => {
    hold(error)
    console.error(error)
  }
}

export function beforeSend(event: ReportEvent): ReportEvent | null {
  if (!reportingEnabled) return null
  if (event.message !== undefined) event.message = scrubText(event.message)
  if (event.request?.url !== undefined) event.request.url = scrubText(event.request.url)
  for (const ex of event.exception?.values ?? []) {
    if (ex.value !== undefined) ex.value = scrubText(ex.value)
  }
  const vue = event.contexts?.vue as Record<string, unknown> | undefined
  if (vue) delete vue.propsData
  return event
}

export function beforeBreadcrumb(breadcrumb: Breadcrumb): Breadcrumb | null {
  if (!reportingEnabled) return null
  const category = breadcrumb.category ?? ''
  if (category !== 'navigation' && !category.startsWith('sentry.')) return null
  if (breadcrumb.message !== undefined) breadcrumb.message = scrubText(breadcrumb.message)
  if (breadcrumb.data) {
    for (const key of Object.keys(breadcrumb.data)) {
      breadcrumb.data[key] = scrubUnknown(breadcrumb.data[key])
    }
  }
  return breadcrumb
}

export function buildSentryOptions(app: App, config: ErrorReportingConfig): BrowserOptions {
  return {
    dsn: config.dsn ?? undefined,
    release: config.release,
    environment: config.environment,
    enabled: config.enabled,
    sendDefaultPii: false,
    integrations: [
      vueIntegration({ app, attachProps: false }),
      breadcrumbsIntegration({ console: false, dom: false, fetch: false, xhr: false, history: true }),
    ],
    beforeSend,
    beforeBreadcrumb,
  }
}

/**
 * Sets up the client from the core's configuration; not awaited by the page start. `extra` lets
 * tests hand in a transport that records envelopes instead of sending them.
 */
export async function initErrorReporting(app: App, extra: Partial<BrowserOptions> = {}): Promise<void> {
  let config: ErrorReportingConfig | null = null
  try {
    config = await getErrorReportingConfig()
  } catch {
    config = null
  }
  if (!config || !config.dsn) {
    bufferedErrors.length = 0
    return
  }
  reportingEnabled = config.enabled
  init({ ...buildSentryOptions(app, config), ...extra })
  initialized = true
  if (config.enabled) {
    for (const error of bufferedErrors) captureException(error)
  }
  bufferedErrors.length = 0
}

/** Follows a consent change that the core has stored. */
export function setReportingEnabled(enabled: boolean): void {
  reportingEnabled = enabled
  const client = getClient()
  if (client) client.getOptions().enabled = enabled
}
