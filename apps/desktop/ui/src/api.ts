// The front end's only way into the core: one wrapper per command of the core, each with its fixed
// command name and fixed argument keys, over one transport.
//
// Bridge envelope between the page and the desktop program (WebKitGTK script message handler "ipc",
// registered with reply):
//
//   page → program:  window.webkit.messageHandlers.ipc.postMessage(text), which returns a Promise;
//                    text is the JSON text of {"id": n, "cmd": name, "args": {...}};
//                    n is a positive whole number, unique for the life of the page (it names the call
//                    in the program's log); args is an object (empty for a command without
//                    arguments), keys in camelCase.
//   program → page:  that Promise, settled exactly once by the program's reply to this message:
//                    resolved: the command's JSON result as its JSON text in a string ("null" for a
//                              command without one), which the page reads itself (see below);
//                    rejected: with an error whose message is the failure, as a rule the core's
//                              German message text, which the call rejects with unchanged (the
//                              text itself, not the error object).
//                    Resolved with anything but a string (the program let the message go without an
//                    answer, as restart_app does when the program restarts): the call stays pending.
//
// A result text is compared with the last text the same call (name and arguments) received: an
// equal one answers the value read then, the very same object, so that a poll whose answer did not
// change builds nothing and the pages' comparison ends at once. For the Results list this is the
// front end's one comparison (the program keeps the list's last text and answers it again while the
// list stands): the page takes the value as it comes. Pages never change an answer in place. The
// last texts of the most recent calls are kept, a few dozen at most.
//
// Calls of the framework's plug-ins ("plugin:opener|open_url" and the like) use the same envelope with
// the operation's full name as cmd.

export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>
}

interface IpcHandler {
  postMessage(message: string): Promise<unknown>
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: IpcHandler } }
  }
}

/** How many calls' last answer texts the transport keeps. */
const KEPT_ANSWERS = 32

/** The failure text of a rejected message: the program's text is the error's message. */
function failureOf(err: unknown): unknown {
  if (typeof err === 'object' && err !== null && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message
  }
  return err
}

/** The browser form: the native window's script message handler, each call answered by its reply. */
export function webkitTransport(win: Window = window): Transport | null {
  const handler = win.webkit?.messageHandlers?.ipc
  if (!handler) return null
  const answers = new Map<string, { text: string; value: unknown }>()
  let nextId = 1
  function read(key: string, text: string): unknown {
    const last = answers.get(key)
    if (last !== undefined && last.text === text) return last.value
    const value: unknown = JSON.parse(text)
    answers.delete(key)
    answers.set(key, { text, value })
    // The oldest call's text goes first (a search sends a new query each time).
    if (answers.size > KEPT_ANSWERS) answers.delete(answers.keys().next().value as string)
    return value
  }
  return {
    invoke(cmd, args) {
      const id = nextId++
      const key = `${cmd}\u0000${JSON.stringify(args)}`
      return new Promise((resolve, reject) => {
        let reply: Promise<unknown>
        try {
          reply = handler.postMessage(JSON.stringify({ id, cmd, args }))
        } catch (e) {
          reject(e)
          return
        }
        reply.then(
          (text) => {
            if (typeof text !== 'string') return
            try {
              resolve(read(key, text))
            } catch (e) {
              reject(e)
            }
          },
          (err: unknown) => reject(failureOf(err)),
        )
      })
    },
  }
}

// Without the native window (the page opened elsewhere) every call fails with an error object, so
// that pages show their own fallback sentence.
const noBridge: Transport = {
  invoke: () => Promise.reject(new Error('Keine Verbindung zum Programm')),
}

let transport: Transport | null = null

/** Replaces the transport; tests install one that answers from fixtures. */
export function setTransport(t: Transport | null): void {
  transport = t
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!transport) transport = webkitTransport() ?? noBridge
  return transport.invoke(cmd, args) as Promise<T>
}

// ---- error text rules ----

/** Full rule: a text unchanged, an error object's message, else the page's fallback. */
export function errorText(err: unknown, fallback: string): string {
  if (typeof err === 'string') return err
  if (err instanceof Error) return err.message
  return fallback
}

/** Text-only rule: a text unchanged, anything else the page's fallback. */
export function errorTextOnly(err: unknown, fallback: string): string {
  return typeof err === 'string' ? err : fallback
}

// ---- records ----

export type LastExit = 'revoked' | 'reonboarding_required' | null

export interface AccountRow {
  tenant_id: string
  company_uuid: string | null
  company_name: string | null
  device_id: number | null
  device_name: string | null
  connected_since: number | null
  last_seen_at: number | null
  connected: boolean
  connecting: boolean
  last_exit: LastExit
  open_jobs: number
  lab_request_device_id: string | null
  last_daveziz_at: number | null
  last_transfer_at: number | null
}

/**
 * Why config.bin, which exists, cannot be read: its key is missing from the keyring or does not open
 * it ('key'), or the file is damaged or unreadable ('file'). `cause` is the core's own text.
 */
export interface ConfigProblem {
  kind: 'key' | 'file'
  cause: string
}

export interface LinkStatus {
  paired: boolean
  engine_running: boolean
  engine_starting: boolean
  accounts: AccountRow[]
  open_results: number
  config_problem: ConfigProblem | null
}

export interface AccountCounters {
  tenant_id: string
  open_jobs: number
  pending_results: number
}

export interface OverviewCounters {
  open_jobs: number
  pending_results: number
  jobs_last_24h: number
  failed_last_24h: number
  per_account: AccountCounters[]
}

export interface RemovalPreview {
  open_jobs: number
  pending_results: number
}

export interface DeviceCodeInfo {
  user_code: string
  verification_uri: string
  verification_uri_complete: string | null
  expires_in: number
  interval: number
}

export type ActivationStatus =
  { status: 'pending' | 'slow_down' | 'approved' | 'denied' | 'expired' } | { status: 'error'; message: string }

export type UpdateState = 'idle' | 'available' | 'ready' | 'failed'

export interface UpdateStatus {
  state: UpdateState
  version: string | null
  message: string | null
}

export interface EventEntry {
  ts: number
  level: 'info' | 'warn' | 'error'
  code: string
  message: string
  tenant_id: string | null
}

export interface AppInfo {
  version: string
  commit: string
  built_at: string
  os: string
  os_version: string
  arch: string
  data_dir: string
  help_url: string
  support_mailto: string
  copyright: string
  short_description: string
  website: string
}

export interface ErrorReportingConfig {
  dsn: string | null
  release: string
  environment: string
  enabled: boolean
}

export interface DebugBundleResult {
  path: string
  bytes: number
  warnings: string[]
}

export interface JobSummary {
  job_id: string
  tenant_id: string | null
  created_at: number
  status: string
  kind: string
  patient_name: string | null
  patient_geburtsdatum: string | null
  error: string | null
}

export interface SkippedFile {
  file: string
  reason: string
  retryable: boolean
}

export interface ResultSummary {
  result_id: string
  tenant_id: string | null
  device_id: string
  device_name: string
  created_at: number
  uploaded_at: number | null
  match_state: 'pending' | 'assigned' | 'open'
  value_count: number
  attachment_count: number
  patient_label: string | null
  patient_geburtsdatum: string | null
  patient_ref: string | null
  customer_label: string | null
  customer_url: string | null
  upload_error: string | null
  skipped_files: SkippedFile[]
}

export interface Measurement {
  name: string
  wert: string
  einheit: string | null
  referenzbereich: string | null
}

export interface ResultDetail {
  values: Measurement[]
  attachments: string[]
  folder_available: boolean
}

export interface CustomerHit {
  id: string
  customer_number: string | null
  last_name: string | null
  first_name: string | null
  company_name: string | null
  birthdate: string | null
  record_url: string
}

export interface DeviceConfig {
  id: string
  name: string
  connector: string
  values: Record<string, unknown>
  shared_with: string[]
}

export type FieldType =
  | { type: 'text' }
  | { type: 'dir_path'; must_be_writable: boolean }
  | { type: 'select'; options: string[] }
  | { type: 'number'; min: number; max: number }
  | { type: 'bool' }

export interface SchemaField {
  key: string
  label: string
  required: boolean
  default: unknown
  kind: FieldType
}

export interface DavezizorInfo {
  kind: string
  capabilities: { supports_orders: boolean; supports_cancel: boolean }
  schema: { fields: SchemaField[] }
}

// ---- command wrappers ----

const none = (p: Promise<unknown>): Promise<void> => p.then(() => undefined)

/** `reactivates`: the account that "Neu aktivieren" gives a new login; the core refuses a login of another practice. */
export const startDeviceAuthorization = (reactivates?: string) =>
  invoke<DeviceCodeInfo>('start_device_authorization', reactivates === undefined ? {} : { tenantId: reactivates })
export const pollActivation = () => invoke<ActivationStatus>('poll_activation')
export const getLinkStatus = () => invoke<LinkStatus>('get_link_status')
export const listAccounts = () => invoke<AccountRow[]>('list_accounts')
export const logoutAccount = (tenantId: string) => none(invoke('logout_account', { tenantId }))
export const reconnectAccount = (tenantId: string) => none(invoke('reconnect_account', { tenantId }))
export const accountLogoutPreview = (tenantId: string) => invoke<RemovalPreview>('account_logout_preview', { tenantId })
export const resetAllLocalData = () => none(invoke('reset_all_local_data'))
export const resetPreview = () => invoke<RemovalPreview>('reset_preview')
export const getOverviewCounters = () => invoke<OverviewCounters>('get_overview_counters')
export const setLabRequestTarget = (tenantId: string, deviceId: string | null) =>
  none(invoke('set_lab_request_target', { tenantId, deviceId }))
export const getStartedAt = () => invoke<number>('get_started_at')
export const getAppInfo = () => invoke<AppInfo>('get_app_info')
export const listDavezizors = () => invoke<DavezizorInfo[]>('list_connectors')
export const listDevices = () => invoke<DeviceConfig[]>('list_devices')
export const saveDevice = (device: DeviceConfig) => none(invoke('save_device', { device }))
export const deleteDevice = (id: string) => none(invoke('delete_device', { id }))
export const testDevice = (id: string) => invoke<string>('test_device', { id })
export const recentEvents = (limit: number) => invoke<EventEntry[]>('recent_events', { limit })
export const recentJobs = (limit: number) => invoke<JobSummary[]>('recent_jobs', { limit })
export const revealJobFile = (jobId: string) => none(invoke('reveal_job_file', { jobId }))
export const clearFinishedJobs = (tenantId: string | null) => invoke<number>('clear_finished_jobs', { tenantId })
export const listResults = (limit: number) => invoke<ResultSummary[]>('list_results', { limit })
export const searchCustomers = (tenantId: string, query: string) => invoke<CustomerHit[]>('search_customers', { tenantId, query })
export const assignResult = (resultId: string, customer: CustomerHit) => none(invoke('assign_result', { resultId, customer }))
export const getResultDetail = (resultId: string) => invoke<ResultDetail>('get_result_detail', { resultId })
export const retryResultAttachments = (resultId: string) => none(invoke('retry_result_attachments', { resultId }))
export const discardResult = (resultId: string) => none(invoke('discard_result', { resultId }))
export const openResultFolder = (resultId: string) => none(invoke('open_result_folder', { resultId }))
export const setAutostart = (enabled: boolean) => none(invoke('set_autostart', { enabled }))
export const getAutostart = () => invoke<boolean>('get_autostart')
export const getAutoUpdate = () => invoke<boolean>('get_auto_update')
export const setAutoUpdate = (enabled: boolean) => none(invoke('set_auto_update', { enabled }))
export const getUpdateChannel = () => invoke<'stable' | 'beta'>('get_update_channel')
export const setUpdateChannel = (channel: string) => none(invoke('set_update_channel', { channel }))
export const getErrorReporting = () => invoke<boolean>('get_error_reporting')
export const setErrorReporting = (enabled: boolean) => none(invoke('set_error_reporting', { enabled }))
export const getErrorReportingConfig = () => invoke<ErrorReportingConfig>('get_error_reporting_config')
export const getRetentionHours = () => invoke<number>('get_retention_hours')
export const setRetentionHours = (hours: number) => none(invoke('set_retention_hours', { hours }))
export const getResultRetentionDays = () => invoke<number>('get_result_retention_days')
export const setResultRetentionDays = (days: number) => none(invoke('set_result_retention_days', { days }))
export const pollJobsNow = () => none(invoke('poll_jobs_now'))
export const getPollIntervalSeconds = () => invoke<number>('get_poll_interval_seconds')
export const setPollIntervalSeconds = (seconds: number) => none(invoke('set_poll_interval_seconds', { seconds }))
export const openArchiveFolder = () => none(invoke('open_archive_folder'))
export const updateSafeToInstall = () => invoke<boolean>('update_safe_to_install')
export const getUpdateStatus = () => invoke<UpdateStatus>('get_update_status')
export const checkForUpdateNow = (download: boolean) => invoke<UpdateStatus | null>('check_for_update_now', { download })
export const restartApp = () => none(invoke('restart_app'))
export const exportDebugBundle = (dest: string) => invoke<DebugBundleResult>('export_debug_bundle', { dest })

// ---- plug-in operations that pages call directly ----

/** Opens an address with the system's default program (no `with`). */
export const openUrl = (url: string) => none(invoke('plugin:opener|open_url', { url }))
export const revealItemInDir = (path: string) => none(invoke('plugin:opener|reveal_item_in_dir', { paths: [path] }))
