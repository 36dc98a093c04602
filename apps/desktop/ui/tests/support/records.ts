import type { AccountRow, DeviceCodeInfo, ErrorReportingConfig, JobSummary, LinkStatus, UpdateStatus } from '../../src/api'

// The records the tests' fixtures are made of, each of the type the core answers it with.

const praxisNord: AccountRow = {
  tenant_id: 't-praxis-nord',
  company_uuid: 'c-0001',
  company_name: 'Praxis Nord',
  device_id: 17,
  device_name: 'Empfang',
  connected_since: 1700000000,
  last_seen_at: 1700000100,
  connected: true,
  connecting: false,
  last_exit: null,
  open_jobs: 2,
  lab_request_device_id: null,
  last_daveziz_at: 1700000100,
  last_transfer_at: 1700000050,
}

export const deviceCode: DeviceCodeInfo = {
  user_code: 'WDJB-MJHT',
  verification_uri: 'https://velmor.example/device',
  verification_uri_complete: 'https://velmor.example/device?user_code=WDJB-MJHT',
  expires_in: 900,
  interval: 5,
}
export const updateIdle: UpdateStatus = { state: 'idle', version: null, message: null }
export const updateAvailable: UpdateStatus = { state: 'available', version: '1.2.0', message: null }
export const linkUnpaired: LinkStatus = {
  paired: false,
  engine_running: false,
  engine_starting: false,
  accounts: [],
  open_results: 0,
  config_problem: null,
}
/** A data folder whose config.bin exists while its key is gone from the keyring. */
export const linkConfigUnreadable: LinkStatus = {
  ...linkUnpaired,
  config_problem: { kind: 'key', cause: 'Schlüsselfehler: Schlüssel fehlt für vorhandene Konfigurationsdatei' },
}
/** Error reports configured but not agreed to. */
export const reportingOff: ErrorReportingConfig = { dsn: null, release: '1.0.0', environment: 'prod', enabled: false }

export function account(over: Partial<AccountRow> = {}): AccountRow {
  return { ...praxisNord, ...over }
}

export function linkPaired(accounts: AccountRow[] = [account()], openResults = 0): LinkStatus {
  return { paired: true, engine_running: true, engine_starting: false, accounts, open_results: openResults, config_problem: null }
}

const STATUSES = ['received', 'sent_to_device', 'uploaded', 'failed', 'timeout', 'cancelled']

/** `n` jobs, newest first, one minute apart, cycling through statuses and both kinds. */
export function jobs(n: number, now = 1_700_000_000): JobSummary[] {
  return Array.from({ length: n }, (_, i) => ({
    job_id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
    tenant_id: 't-praxis-nord',
    created_at: now - i * 60,
    status: STATUSES[i % STATUSES.length],
    kind: i % 2 === 0 ? 'gdt_file' : 'exam_order',
    patient_name: `Patient${String(i).padStart(2, '0')}, Anna`,
    patient_geburtsdatum: '01021980',
    error: i % 6 === 3 ? 'Gerät antwortet nicht' : null,
  }))
}
