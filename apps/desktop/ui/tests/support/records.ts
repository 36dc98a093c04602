import records from '../fixtures/records.json'
import type { AccountRow, JobSummary, LinkStatus, UpdateStatus } from '../../src/api'

export const deviceCode = records.deviceCode
export const updateIdle = records.updateIdle as UpdateStatus
export const updateAvailable = records.updateAvailable as UpdateStatus
export const linkUnpaired: LinkStatus = records.linkUnpaired

export function account(over: Partial<AccountRow> = {}): AccountRow {
  return { ...(records.account as AccountRow), ...over }
}

export function linkPaired(accounts: AccountRow[] = [account()], openResults = 0): LinkStatus {
  return { paired: true, engine_running: true, engine_starting: false, accounts, open_results: openResults }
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
