import type { AccountRow, AppInfo, DavezizorInfo, DeviceConfig, EventEntry, LinkStatus, ResultSummary, SchemaField } from '../../src/api'
import { paired, pairedAccounts } from '../fixtures/paired'
import type { Fixtures } from '../support/fakeCore'
import { linkPaired } from '../support/records'

// Fixtures of the page walks, built on the paired installation of paired.json. Times are relative
// to the moment the walk starts, so that relative texts come out as the walk expects.

export const now = () => Math.floor(Date.now() / 1000)

export function accounts(): AccountRow[] {
  const t = now()
  return [
    { ...pairedAccounts[0], last_daveziz_at: t - 90, last_transfer_at: t - 3600, lab_request_device_id: 'd-ekg' },
    { ...pairedAccounts[1], last_daveziz_at: t - 86400 * 2, last_transfer_at: null },
    {
      ...pairedAccounts[0],
      tenant_id: 't-labor-west',
      company_uuid: null,
      company_name: null,
      connected: false,
      connecting: false,
      last_exit: null,
      last_daveziz_at: null,
      last_transfer_at: null,
      connected_since: null,
      device_id: null,
      device_name: null,
      open_jobs: 0,
    },
  ]
}

export function linkStatus(list: AccountRow[] = accounts()): LinkStatus {
  return linkPaired(list, 3)
}

export const GDT_FIELDS: SchemaField[] = [
  { key: 'export_dir', label: 'Export-Verzeichnis', required: true, default: null, kind: { type: 'dir_path', must_be_writable: true } },
  { key: 'gdt_id_geraet', label: 'GDT-ID Gerät', required: true, default: null, kind: { type: 'text' } },
  { key: 'gdt_id_edv', label: 'GDT-ID EDV', required: true, default: 'VELMOR01', kind: { type: 'text' } },
  {
    key: 'zeichensatz',
    label: 'Zeichensatz',
    required: true,
    default: 'cp437',
    kind: { type: 'select', options: ['cp437', 'iso-8859-1', 'iso-8859-15', 'windows-1252'] },
  },
  { key: 'timeout_minuten', label: 'Zeitlimit (Minuten)', required: false, default: 30, kind: { type: 'number', min: 1, max: 480 } },
  { key: 'archivieren', label: 'Dateien archivieren', required: false, default: true, kind: { type: 'bool' } },
]

export const connectors: DavezizorInfo[] = [
  { kind: 'hl7', capabilities: { supports_orders: false, supports_cancel: false }, schema: { fields: [] } },
  { kind: 'gdt', capabilities: { supports_orders: true, supports_cancel: false }, schema: { fields: GDT_FIELDS } },
]

export const devices: DeviceConfig[] = [
  {
    id: 'd-ekg',
    name: 'EKG Raum 2',
    connector: 'gdt',
    values: {
      export_dir: '/srv/gdt/ekg',
      gdt_id_geraet: 'EKG00001',
      gdt_id_edv: 'VELMOR01',
      zeichensatz: 'cp437',
      timeout_minuten: 30,
      archivieren: true,
    },
    shared_with: ['c-0001', 'c-0099'],
  },
  {
    id: 'd-spiro',
    name: 'Spirometer',
    connector: 'gdt',
    values: { export_dir: '/srv/gdt/spiro', gdt_id_geraet: 'SPIRO001', gdt_id_edv: 'VELMOR01', zeichensatz: 'latin9', timeout_minuten: 30 },
    shared_with: ['c-0002'],
  },
  { id: 'd-hl7', name: 'Labor HL7', connector: 'hl7', values: {}, shared_with: ['c-0001'] },
]

function result(over: Partial<ResultSummary>): ResultSummary {
  return {
    result_id: '00000000-0000-4000-8000-000000000000',
    tenant_id: 't-praxis-nord',
    device_id: 'd-ekg',
    device_name: 'EKG Raum 2',
    created_at: now() - 600,
    uploaded_at: null,
    match_state: 'open',
    value_count: 3,
    attachment_count: 1,
    patient_label: 'Huber, Anna',
    patient_geburtsdatum: '04031980',
    patient_ref: '4711',
    customer_label: null,
    customer_url: null,
    upload_error: null,
    skipped_files: [],
    ...over,
  }
}

export function results(): ResultSummary[] {
  const t = now()
  return [
    result({ result_id: 'r-open', created_at: t - 60 }),
    result({
      result_id: 'r-rejected',
      created_at: t - 120,
      match_state: 'assigned',
      upload_error: 'storage_exhausted',
      customer_label: 'Huber, A.',
      customer_url: 'https://velmor.example/kunden/17',
    }),
    result({
      result_id: 'r-uploaded',
      created_at: t - 180,
      uploaded_at: t - 170,
      match_state: 'assigned',
      customer_label: 'Maier,   Josef',
      patient_label: 'maier, josef',
      customer_url: 'https://velmor.example/kunden/18',
      skipped_files: [
        { file: 'befund.tiff', reason: 'media_type_rejected', retryable: false },
        { file: 'kurve.pdf', reason: 'storage_exhausted', retryable: true },
      ],
    }),
    result({
      result_id: 'r-orphan',
      created_at: t - 240,
      tenant_id: 't-gone',
      upload_error: 'not_found',
      customer_url: 'https://velmor.example/kunden/19',
    }),
    result({
      result_id: 'r-spiro',
      created_at: t - 300,
      device_id: 'd-spiro',
      device_name: 'Spirometer',
      tenant_id: 't-praxis-sued',
      patient_label: null,
      patient_geburtsdatum: null,
      patient_ref: null,
      value_count: 1,
      attachment_count: 0,
    }),
  ]
}

export function events(n: number): EventEntry[] {
  const t = now() - n
  return Array.from({ length: n }, (_, i) => ({
    ts: t + i,
    // The levels the core writes, info twice as often as the others.
    level: (['info', 'warn', 'error', 'info'] as const)[i % 4],
    code: `code_${i}`,
    message: `Meldung ${i}`,
    tenant_id: i % 3 === 0 ? null : i % 3 === 1 ? 't-praxis-nord' : 't-praxis-sued',
  }))
}

export const appInfo: AppInfo = {
  version: '1.0.0',
  commit: '0123456789ab',
  built_at: '2026-03-05T08:07:00Z',
  os: 'Linux',
  os_version: '6.1.0',
  arch: 'x86_64',
  data_dir: '/home/praxis/.local/share/at.velmor.daveziz',
  help_url: 'https://velmor.example/hilfe',
  support_mailto: 'mailto:support@velmor.example',
  copyright: '© 2026 Velmor GmbH',
  short_description: 'Verbindet Laborgeräte mit Velmor.',
  website: 'https://velmor.example',
}

/** A paired installation answering every command the pages call. */
export function pageFixtures(over: Fixtures = {}): Fixtures {
  const list = accounts()
  return {
    ...structuredClone(paired),
    get_link_status: { ok: linkStatus(list) },
    list_accounts: { ok: list },
    get_overview_counters: {
      ok: {
        open_jobs: 4,
        pending_results: 2,
        jobs_last_24h: 17,
        failed_last_24h: 1,
        per_account: [{ tenant_id: 't-praxis-nord', open_jobs: 3, pending_results: 2 }],
      },
    },
    reconnect_account: { err: 'Für diesen Account besteht keine Bindung' },
    account_logout_preview: { ok: { open_jobs: 2, pending_results: 1 } },
    logout_account: { ok: null },
    start_device_authorization: { hang: true },
    get_retention_hours: { ok: 48 },
    poll_jobs_now: { ok: null },
    clear_finished_jobs: { ok: 3 },
    list_results: { ok: results() },
    search_customers: { ok: [] },
    assign_result: { ok: null },
    get_result_detail: {
      ok: {
        values: [
          { name: 'Herzfrequenz', wert: '72', einheit: '1/min', referenzbereich: '60-100' },
          { name: 'QRS', wert: '98', einheit: null, referenzbereich: null },
        ],
        attachments: ['ekg.pdf'],
        folder_available: false,
      },
    },
    discard_result: { ok: null },
    retry_result_attachments: { ok: null },
    'plugin:opener|open_url': { ok: null },
    'plugin:opener|reveal_item_in_dir': { ok: null },
    list_devices: { ok: devices },
    list_connectors: { ok: connectors },
    save_device: { ok: null },
    delete_device: { ok: null },
    test_device: { ok: 'Konfiguration gültig' },
    get_autostart: { ok: false },
    set_autostart: { ok: null },
    get_auto_update: { ok: true },
    set_auto_update: { ok: null },
    get_update_channel: { ok: 'stable' },
    set_update_channel: { ok: null },
    get_poll_interval_seconds: { ok: 30 },
    set_poll_interval_seconds: { ok: null },
    set_lab_request_target: { ok: null },
    get_result_retention_days: { ok: 90 },
    set_retention_hours: { ok: null },
    set_result_retention_days: { ok: null },
    open_archive_folder: { ok: null },
    reset_preview: { ok: { open_jobs: 5, pending_results: 2 } },
    reset_all_local_data: { ok: null },
    get_error_reporting: { ok: true },
    set_error_reporting: { ok: null },
    recent_events: { ok: events(200) },
    export_debug_bundle: {
      ok: {
        path: '/home/praxis/velmor-connect-debug.zip',
        bytes: 1234,
        warnings: ['Protokolle unvollständig', 'Warteschlange nicht lesbar'],
      },
    },
    'plugin:dialog|save': { ok: '/home/praxis/velmor-connect-debug.zip' },
    'plugin:dialog|open': { ok: '/srv/gdt/neu' },
    get_app_info: { ok: appInfo },
    get_started_at: { ok: now() - 61 },
    ...over,
  }
}
