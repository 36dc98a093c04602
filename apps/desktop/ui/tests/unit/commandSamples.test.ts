import { readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterEach, describe, expect, it } from 'vitest'
import { setTransport } from '../../src/api'
import { coreCommands, type CoreCommand, type WrapperResult } from '../support/commands'

// One sample answer of every command as the core's writers give it, at the repository's shared test
// data (the core's command tests write and check the same file). Each command's shape below is held
// against its wrapper's declared result type by the compiler (vue-tsc), and every sample against the
// shape here: every declared key present with its JSON kind, no key more, literals from their list;
// and every literal of a list shows up in some sample.
const samplesPath = resolve(dirname(fileURLToPath(import.meta.url)), '../../../../../tests/shared/command_samples.json')
const samples = JSON.parse(readFileSync(samplesPath, 'utf8')) as Record<string, unknown[]>

// ---- shapes ----

/** A check of one JSON value; T is the type it admits. */
interface Shape<T> {
  check(value: unknown, path: string, faults: string[]): void
  /** Set on the shape of a command that answers nothing (JSON null; the wrapper gives undefined). */
  readonly nothing?: true
  // Never set; keeps T invariant, so a shape fits only a type that is the same both ways.
  readonly type?: (t: T) => T
}
type TypeOf<S> = S extends Shape<infer T> ? T : never

const kindOf = (v: unknown) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v)

function primitive<T>(kind: 'string' | 'number' | 'boolean'): Shape<T> {
  return {
    check(value, path, faults) {
      if (typeof value !== kind) faults.push(`${path}: ${kind} expected, ${kindOf(value)} found`)
    },
  }
}
const text = primitive<string>('string')
const num = primitive<number>('number')
const bool = primitive<boolean>('boolean')
const anyValue: Shape<unknown> = { check() {} }
const nothing: Shape<void> = {
  nothing: true,
  check(value, path, faults) {
    if (value !== null) faults.push(`${path}: null expected, ${kindOf(value)} found`)
  },
}

/** Each fixed list of values a shape declares, with the values the checked samples showed of it. */
const fixedLists: { values: readonly string[]; seen: Set<string> }[] = []

function oneOf<const L extends readonly string[]>(...values: L): Shape<L[number]> {
  const seen = new Set<string>()
  fixedLists.push({ values, seen })
  return {
    check(value, path, faults) {
      if (typeof value !== 'string' || !values.includes(value))
        faults.push(`${path}: one of ${values.join(', ')} expected, ${JSON.stringify(value)} found`)
      else seen.add(value)
    },
  }
}

function nullable<T>(inner: Shape<T>): Shape<T | null> {
  return {
    check(value, path, faults) {
      if (value !== null) inner.check(value, path, faults)
    },
  }
}

function list<T>(item: Shape<T>): Shape<T[]> {
  return {
    check(value, path, faults) {
      if (!Array.isArray(value)) faults.push(`${path}: array expected, ${kindOf(value)} found`)
      else value.forEach((v, i) => item.check(v, `${path}[${i}]`, faults))
    },
  }
}

function dict<T>(item: Shape<T>): Shape<Record<string, T>> {
  return {
    check(value, path, faults) {
      if (kindOf(value) !== 'object') faults.push(`${path}: object expected, ${kindOf(value)} found`)
      else for (const [k, v] of Object.entries(value as object)) item.check(v, `${path}.${k}`, faults)
    },
  }
}

// `any` only bounds the fields: each field keeps its own shape's type. (A Shape<unknown> bound would
// not admit them, since a shape's type is invariant.)
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- a bound, see above
type Fields = Record<string, Shape<any>>

function object<F extends Fields>(fields: F): Shape<{ [K in keyof F]: TypeOf<F[K]> }> {
  return {
    check(value, path, faults) {
      if (kindOf(value) !== 'object') {
        faults.push(`${path}: object expected, ${kindOf(value)} found`)
        return
      }
      const record = value as Record<string, unknown>
      for (const [key, shape] of Object.entries(fields)) {
        if (!(key in record)) faults.push(`${path}.${key}: missing`)
        else shape.check(record[key], `${path}.${key}`, faults)
      }
      for (const key of Object.keys(record)) if (!(key in fields)) faults.push(`${path}.${key}: not declared`)
    },
  }
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- a bound, as for Fields
function either<S extends Shape<any>[]>(...shapes: S): Shape<TypeOf<S[number]>> {
  return {
    check(value, path, faults) {
      const each = shapes.map((shape) => {
        const own: string[] = []
        shape.check(value, path, own)
        return own
      })
      if (each.every((own) => own.length > 0)) faults.push(`${path}: fits no variant (${each.map((own) => own.join('; ')).join(' | ')})`)
    },
  }
}

function faultsOf<T>(shape: Shape<T>, value: unknown): string[] {
  const faults: string[] = []
  shape.check(value, '$', faults)
  return faults
}

// ---- the records ----

const accountRow = object({
  tenant_id: text,
  company_uuid: nullable(text),
  company_name: nullable(text),
  device_id: nullable(num),
  device_name: nullable(text),
  connected_since: nullable(num),
  last_seen_at: nullable(num),
  connected: bool,
  connecting: bool,
  last_exit: nullable(oneOf('revoked', 'reonboarding_required')),
  open_jobs: num,
  lab_request_device_id: nullable(text),
  last_daveziz_at: nullable(num),
  last_transfer_at: nullable(num),
})
const linkStatus = object({
  paired: bool,
  engine_running: bool,
  engine_starting: bool,
  accounts: list(accountRow),
  open_results: num,
  config_problem: nullable(object({ kind: oneOf('key', 'file'), cause: text })),
})
const removalPreview = object({ open_jobs: num, pending_results: num })
const overviewCounters = object({
  open_jobs: num,
  pending_results: num,
  jobs_last_24h: num,
  failed_last_24h: num,
  per_account: list(object({ tenant_id: text, open_jobs: num, pending_results: num })),
})
const deviceCodeInfo = object({
  user_code: text,
  verification_uri: text,
  verification_uri_complete: nullable(text),
  expires_in: num,
  interval: num,
})
const activationStatus = either(
  object({ status: oneOf('pending', 'slow_down', 'approved', 'denied', 'expired') }),
  object({ status: oneOf('error'), message: text }),
)
const updateStatus = object({ state: oneOf('idle', 'available', 'ready', 'failed'), version: nullable(text), message: nullable(text) })
const eventEntry = object({ ts: num, level: oneOf('info', 'warn', 'error'), code: text, message: text, tenant_id: nullable(text) })
const appInfo = object({
  version: text,
  commit: text,
  built_at: text,
  os: text,
  os_version: text,
  arch: text,
  data_dir: text,
  help_url: text,
  support_mailto: text,
  copyright: text,
  short_description: text,
  website: text,
})
const errorReportingConfig = object({ dsn: nullable(text), release: text, environment: text, enabled: bool })
const debugBundleResult = object({ path: text, bytes: num, warnings: list(text) })
const jobSummary = object({
  job_id: text,
  tenant_id: nullable(text),
  created_at: num,
  status: text,
  kind: text,
  patient_name: nullable(text),
  patient_geburtsdatum: nullable(text),
  error: nullable(text),
})
const resultSummary = object({
  result_id: text,
  tenant_id: nullable(text),
  device_id: text,
  device_name: text,
  created_at: num,
  uploaded_at: nullable(num),
  match_state: oneOf('pending', 'assigned', 'open'),
  value_count: num,
  attachment_count: num,
  patient_label: nullable(text),
  patient_geburtsdatum: nullable(text),
  patient_ref: nullable(text),
  customer_label: nullable(text),
  customer_url: nullable(text),
  upload_error: nullable(text),
  skipped_files: list(object({ file: text, reason: text, retryable: bool })),
})
const resultDetail = object({
  values: list(object({ name: text, wert: text, einheit: nullable(text), referenzbereich: nullable(text) })),
  attachments: list(text),
  folder_available: bool,
})
const customerHit = object({
  id: text,
  customer_number: nullable(text),
  last_name: nullable(text),
  first_name: nullable(text),
  company_name: nullable(text),
  birthdate: nullable(text),
  record_url: text,
})
const deviceConfig = object({ id: text, name: text, connector: text, values: dict(anyValue), shared_with: list(text) })
const fieldType = either(
  object({ type: oneOf('text') }),
  object({ type: oneOf('dir_path'), must_be_writable: bool }),
  object({ type: oneOf('select'), options: list(text) }),
  object({ type: oneOf('number'), min: num, max: num }),
  object({ type: oneOf('bool') }),
)
const connectorInfo = object({
  kind: text,
  capabilities: object({ supports_orders: bool, supports_cancel: bool }),
  schema: object({ fields: list(object({ key: text, label: text, required: bool, default: anyValue, kind: fieldType })) }),
})

// ---- every command: the shape of its answer ----

// Each shape must admit exactly the result its command's wrapper declares (checked by the compiler:
// a shape's type is invariant); the wrappers are those the fixtures of the tests take their types
// from.
const shapes: { [C in CoreCommand]: Shape<WrapperResult<C>> } = {
  get_app_info: appInfo,
  get_update_status: updateStatus,
  update_safe_to_install: bool,
  list_connectors: list(connectorInfo),
  get_started_at: num,
  get_autostart: bool,
  set_autostart: nothing,
  open_archive_folder: nothing,
  open_result_folder: nothing,
  get_result_detail: resultDetail,
  discard_result: nothing,
  list_results: list(resultSummary),
  reveal_job_file: nothing,
  recent_jobs: list(jobSummary),
  recent_events: list(eventEntry),
  clear_finished_jobs: num,
  restart_app: nothing,
  poll_jobs_now: nothing,
  reconnect_account: nothing,
  get_link_status: linkStatus,
  list_accounts: list(accountRow),
  start_device_authorization: deviceCodeInfo,
  poll_activation: activationStatus,
  set_poll_interval_seconds: nothing,
  get_poll_interval_seconds: num,
  set_result_retention_days: nothing,
  get_result_retention_days: num,
  set_retention_hours: nothing,
  get_retention_hours: num,
  set_update_channel: nothing,
  get_update_channel: oneOf('stable', 'beta'),
  set_auto_update: nothing,
  get_auto_update: bool,
  list_devices: list(deviceConfig),
  test_device: text,
  set_lab_request_target: nothing,
  delete_device: nothing,
  save_device: nothing,
  retry_result_attachments: nothing,
  assign_result: nothing,
  search_customers: list(customerHit),
  logout_account: nothing,
  account_logout_preview: removalPreview,
  reset_preview: removalPreview,
  reset_all_local_data: nothing,
  export_debug_bundle: debugBundleResult,
  get_overview_counters: overviewCounters,
  get_error_reporting_config: errorReportingConfig,
  set_error_reporting: nothing,
  get_error_reporting: bool,
  check_for_update_now: nullable(updateStatus),
}
interface Entry {
  wrapper: (...args: never[]) => Promise<unknown>
  shape: Shape<unknown>
}
const commands: Record<string, Entry> = Object.fromEntries(
  Object.entries(shapes).map(([name, shape]) => [name, { wrapper: coreCommands[name as CoreCommand], shape: shape as Shape<unknown> }]),
)

// The lists of the records' shapes only, not those the shape check below makes for itself.
const recordLists = fixedLists.slice()

describe('command samples of the core', () => {
  afterEach(() => setTransport(null))

  it('name the same commands as the wrappers', () => {
    expect(Object.keys(samples).sort()).toEqual(Object.keys(commands).sort())
  })

  it.each(Object.keys(commands))('%s: every sample fits the declared type', (name) => {
    const answers = samples[name] ?? []
    // restart_app answers only with a failure: on success the program is gone.
    if (name !== 'restart_app') expect(answers.length).toBeGreaterThan(0)
    answers.forEach((value, i) => expect(faultsOf(commands[name].shape, value), `${name} sample ${i}`).toEqual([]))
  })

  // A value the front end declares but no sample shows is either a dead branch of a page or a
  // sample the core's test lacks: both want a look.
  it('show every value of each fixed list', () => {
    for (const list of recordLists) list.seen.clear()
    for (const [name, entry] of Object.entries(commands)) for (const value of samples[name] ?? []) faultsOf(entry.shape, value)
    const unseen = recordLists.flatMap((list) => list.values.filter((v) => !list.seen.has(v)))
    expect(unseen).toEqual([])
  })

  it.each(Object.keys(commands))('%s: its wrapper calls it and hands the answer on', async (name) => {
    const entry = commands[name]
    for (const value of samples[name] ?? []) {
      const called: string[] = []
      setTransport({
        invoke: (cmd) => {
          called.push(cmd)
          return Promise.resolve(value)
        },
      })
      const got = await (entry.wrapper as (...args: unknown[]) => Promise<unknown>)()
      expect(called).toEqual([name])
      expect(got).toEqual(entry.shape.nothing ? undefined : value)
    }
  })
})

describe('the shape check', () => {
  const row = object({ id: text, count: num, note: nullable(text), state: oneOf('a', 'b'), tags: list(text) })
  const good = { id: 'x', count: 1, note: null, state: 'a', tags: ['t'] }

  it('passes a fitting value and finds each kind of misfit', () => {
    expect(faultsOf(row, good)).toEqual([])
    const cases: [unknown, string][] = [
      [{ ...good, id: undefined }, '$.id: string expected, undefined found'],
      [{ count: 1, note: null, state: 'a', tags: [] }, '$.id: missing'],
      [{ ...good, extra: 1 }, '$.extra: not declared'],
      [{ ...good, count: '1' }, '$.count: number expected, string found'],
      [{ ...good, id: null }, '$.id: string expected, null found'],
      [{ ...good, state: 'c' }, '$.state: one of a, b expected, "c" found'],
      [{ ...good, tags: [1] }, '$.tags[0]: string expected, number found'],
      [[good], '$: object expected, array found'],
    ]
    for (const [value, fault] of cases) expect(faultsOf(row, value)).toEqual([fault])
    expect(faultsOf(nothing, false)).toEqual(['$: null expected, boolean found'])
    expect(faultsOf(activationStatus, { status: 'error' })).toHaveLength(1)
    expect(faultsOf(activationStatus, { status: 'error', message: 'x' })).toEqual([])
  })
})
