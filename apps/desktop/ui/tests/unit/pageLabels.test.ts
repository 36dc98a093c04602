import { describe, expect, it } from 'vitest'
import type { ResultSummary } from '../../src/api'
import { accountBadgeText, accountBadgeTone, reconnectLabel } from '../../src/pages/labels/accounts'
import { bundleFileName, eventRows, levelBadge } from '../../src/pages/labels/diagnostics'
import { connectorLabel, offeredKinds, shareChoices } from '../../src/pages/labels/devices'
import { engineBadge, overviewUpdateRow } from '../../src/pages/labels/overview'
import {
  SKIPPED_HINT_ENDGUELTIG,
  SKIPPED_HINT_GEMISCHT,
  SKIPPED_HINT_WIEDERHOLBAR,
  customerName,
  displayStatus,
  hitMeta,
  isHandled,
  patientLines,
  rejectionText,
  resultMenu,
  skipReasonText,
  skippedHint,
  skippedNote,
} from '../../src/pages/labels/results'
import { labTargetDevices, updateStatusHint } from '../../src/pages/labels/settings'
import { uptimeText } from '../../src/time'
import { newUuidV4 } from '../../src/uuid'
import { account, linkPaired } from '../support/records'

describe('account badge', () => {
  it.each([
    ['revoked wins over connected', { last_exit: 'revoked' as const, connected: true }, 'Widerrufen', 'error', null],
    ['revoked and idle', { last_exit: 'revoked' as const, connected: false }, 'Widerrufen', 'error', 'Neu aktivieren'],
    ['re-activation', { last_exit: 'reonboarding_required' as const, connected: false }, 'Neu-Aktivierung nötig', 'warn', 'Neu aktivieren'],
    ['connected', { connected: true }, 'Verbunden', 'ok', null],
    ['connecting', { connected: false, connecting: true }, 'Verbindungsaufbau …', 'neutral', null],
    ['disconnected', { connected: false }, 'Getrennt', 'warn', 'Erneut verbinden'],
    [
      'no cloud name is neutral whatever the state',
      { company_name: null, last_exit: 'revoked' as const, connected: false },
      'Widerrufen',
      'neutral',
      'Neu aktivieren',
    ],
  ])('%s', (_n, over, textWant, tone, reconnect) => {
    const a = account(over)
    expect([accountBadgeText(a), accountBadgeTone(a), reconnectLabel(a)]).toEqual([textWant, tone, reconnect])
  })
})

describe('overview', () => {
  it.each([
    [null, 'Unbekannt', 'neutral'],
    [{ ...linkPaired(), engine_starting: true }, 'Engine: Startet …', 'neutral'],
    [linkPaired(), 'Engine: Läuft', 'ok'],
    [{ ...linkPaired(), engine_running: false }, 'Engine: Gestoppt', 'warn'],
  ])('engine badge %#', (link, textWant, tone) => {
    expect(engineBadge(link)).toEqual({ text: textWant, tone })
  })

  it('update row by state', () => {
    expect(overviewUpdateRow({ state: 'ready', version: '1.2.0', message: null })).toEqual({
      title: 'Neu starten, um zu aktualisieren',
      subtitle: 'Version 1.2.0 liegt bereit.',
    })
    expect(overviewUpdateRow({ state: 'failed', version: null, message: '' })).toEqual({
      title: 'Aktualisierung fehlgeschlagen',
      subtitle: null,
    })
    expect(overviewUpdateRow({ state: 'idle', version: null, message: null })).toBeNull()
    expect(overviewUpdateRow(null)).toBeNull()
  })
})

describe('settings', () => {
  it('status hints', () => {
    expect(updateStatusHint({ state: 'available', version: '1.2.0', message: null })).toBe('Version 1.2.0 ist verfügbar.')
    expect(updateStatusHint({ state: 'failed', version: null, message: null })).toBe('Aktualisierung fehlgeschlagen.')
    expect(updateStatusHint({ state: 'idle', version: null, message: null })).toBe('Kein Update verfügbar.')
  })

  it('lab targets: GDT devices only, by share, and any for a lone account without company', () => {
    const dev = (id: string, connector: string, shared: string[]) => ({ id, name: id, connector, values: {}, shared_with: shared })
    const devices = [dev('a', 'gdt', ['c-0001']), dev('b', 'gdt', []), dev('c', 'hl7', ['c-0001'])]
    const nord = account()
    const lone = account({ company_uuid: null })
    expect(labTargetDevices(nord, [nord, lone], devices).map((d) => d.id)).toEqual(['a'])
    expect(labTargetDevices(lone, [nord, lone], devices)).toEqual([])
    expect(labTargetDevices(lone, [lone], devices).map((d) => d.id)).toEqual(['a', 'b'])
  })
})

describe('about uptime', () => {
  it.each([
    [null, 0, '–'],
    [1000, 1059, 'gerade gestartet'],
    [1000, 900, 'gerade gestartet'],
    [1000, 1061, 'vor 1 Minute'],
    [1000, 1000 + 7200, 'vor 2 Stunden'],
    [1000, 1000 + 86400, 'vor 1 Tag'],
    [1000, 1000 + 3 * 86400, 'vor 3 Tagen'],
  ])('start %s at %s', (start, now, want) => {
    expect(uptimeText(start, now)).toBe(want)
  })
})

describe('diagnostics', () => {
  it('proposes the bundle name from the local time of the click', () => {
    expect(bundleFileName(new Date(2026, 2, 5, 9, 7))).toBe('velmor-connect-debug-2026-03-05-0907.zip')
  })

  it('levels and the newest-first log with system entries kept', () => {
    expect([levelBadge('info'), levelBadge('warn'), levelBadge('error'), levelBadge('trace')]).toEqual([
      { text: 'Info', tone: 'accent' },
      { text: 'Warn', tone: 'warn' },
      { text: 'Fehler', tone: 'error' },
      { text: 'trace', tone: null },
    ])
    const e = (ts: number, tenant_id: string | null) => ({ ts, level: 'info' as const, code: 'c', message: 'm', tenant_id })
    const entries = [e(1, 'a'), e(2, null), e(3, 'b'), e(4, 'a')]
    expect(eventRows(entries, '').map((x) => x.ts)).toEqual([4, 3, 2, 1])
    expect(eventRows(entries, 'a').map((x) => x.ts)).toEqual([4, 2, 1])
  })
})

function result(over: Partial<ResultSummary>): ResultSummary {
  return {
    result_id: 'r',
    tenant_id: 't-praxis-nord',
    device_id: 'd',
    device_name: 'EKG',
    created_at: 0,
    uploaded_at: null,
    match_state: 'open',
    value_count: 1,
    attachment_count: 2,
    patient_label: null,
    patient_geburtsdatum: null,
    patient_ref: null,
    customer_label: null,
    customer_url: null,
    upload_error: null,
    skipped_files: [],
    ...over,
  }
}

describe('results', () => {
  const tenants = new Set(['t-praxis-nord'])
  const retryable = { file: 'a.pdf', reason: 'storage_exhausted', retryable: true }
  const final = { file: 'b.tif', reason: 'media_type_rejected', retryable: false }

  it.each([
    ['uploaded first', { uploaded_at: 5, tenant_id: 't-gone' }, tenants, 'uploaded', ['Details ansehen']],
    [
      'unassignable before rejected',
      { tenant_id: 't-gone', upload_error: 'not_found', customer_url: 'u' },
      tenants,
      'unassignable',
      ['Kundenakte öffnen', 'Details ansehen', 'Verwerfen'],
    ],
    ['without tenant unassignable', { tenant_id: null }, tenants, 'unassignable', ['Details ansehen', 'Verwerfen']],
    [
      'rejected although assigned',
      { upload_error: 'x', match_state: 'assigned' as const },
      tenants,
      'rejected',
      ['Erneut versuchen', 'Details ansehen', 'Verwerfen'],
    ],
    ['assigned', { match_state: 'assigned' as const }, tenants, 'assigned', ['Details ansehen', 'Verwerfen']],
    ['open', {}, tenants, 'open', ['Kunde zuweisen', 'Details ansehen', 'Verwerfen']],
    [
      'no accounts loaded: nothing unassignable',
      { tenant_id: 't-gone' },
      new Set<string>(),
      'open',
      ['Kunde zuweisen', 'Details ansehen', 'Verwerfen'],
    ],
    [
      'uploaded with a retryable skip',
      { uploaded_at: 5, skipped_files: [retryable] },
      tenants,
      'uploaded',
      ['Anhänge erneut senden', 'Details ansehen'],
    ],
    ['uploaded with a final skip only', { uploaded_at: 5, skipped_files: [final] }, tenants, 'uploaded', ['Details ansehen']],
  ])('%s', (_n, over, known, status, menu) => {
    const r = result(over)
    const s = displayStatus(r, known)
    expect(s).toBe(status)
    expect(resultMenu(r, s).map((o) => o.label)).toEqual(menu)
  })

  it('counts open results by the handled rule, not by the display status', () => {
    expect([result({ upload_error: 'x', match_state: 'assigned' }), result({ uploaded_at: 1 }), result({})].map(isHandled)).toEqual([
      true,
      true,
      false,
    ])
  })

  it('patient lines: differing device name after normalising, birth date and counts', () => {
    expect(
      patientLines(
        result({
          customer_label: 'Huber,  ANNA ',
          patient_label: 'huber, anna',
          patient_geburtsdatum: '04031980',
          value_count: 1,
          attachment_count: 1,
        }),
      ),
    ).toEqual({
      name: 'Huber,  ANNA ',
      deviceName: null,
      facts: '04.03.1980 · 1 Wert · 1 Anhang',
    })
    expect(patientLines(result({ customer_label: 'Huber, A.', patient_label: 'Huber, Anna' })).deviceName).toBe('Huber, Anna')
    expect(patientLines(result({})).name).toBe('—')
  })

  it('texts for rejections, skips and hints, unknown codes included', () => {
    expect(rejectionText('file_too_large')).toBe('Ein Anhang ist zu groß für die Ablage in der Kundenakte.')
    expect(rejectionText('quota_x')).toBe('quota_x')
    expect(skipReasonText('weird')).toBe('Velmor hat die Datei nicht übernommen.')
    expect(skippedNote([final])).toBe('⚠ 1 Anhang nicht übernommen')
    expect(skippedNote([])).toBeNull()
    expect([skippedHint([final]), skippedHint([retryable]), skippedHint([retryable, final])]).toEqual([
      SKIPPED_HINT_ENDGUELTIG,
      SKIPPED_HINT_WIEDERHOLBAR,
      SKIPPED_HINT_GEMISCHT,
    ])
  })

  it.each([
    [
      { last_name: 'Huber', first_name: 'Anna', company_name: 'Praxis', birthdate: '1980-03-04', customer_number: '7' },
      'Huber, Anna',
      '04.03.1980 · Nr. 7 · Praxis',
    ],
    [{ last_name: 'Huber', first_name: '', company_name: null, birthdate: '4.3.1980', customer_number: null }, 'Huber', '4.3.1980'],
    [{ last_name: null, first_name: null, company_name: 'Labor Süd', birthdate: null, customer_number: '9' }, 'Labor Süd', 'Nr. 9'],
    [{ last_name: null, first_name: null, company_name: null, birthdate: null, customer_number: null }, 'Ohne Namen', ''],
  ])('customer hit %#', (over, name, meta) => {
    const hit = { id: 'h', record_url: 'u', ...over }
    expect([customerName(hit), hitMeta(hit)]).toEqual([name, meta])
  })
})

describe('devices', () => {
  it('kinds with GDT first and labels', () => {
    const c = (kind: string) => ({ kind, capabilities: { supports_orders: false, supports_cancel: false }, schema: { fields: [] } })
    expect(offeredKinds([c('b'), c('gdt'), c('a')]).map((k) => connectorLabel(k.kind))).toEqual(['GDT', 'b', 'a'])
  })

  it('a share of a company without a linked account stays a removable choice', () => {
    expect(shareChoices([{ value: 'c-1', label: 'Nord' }], ['c-1', 'c-9'])).toEqual([
      { value: 'c-1', label: 'Nord', orphaned: false },
      { value: 'c-9', label: 'c-9', orphaned: true },
    ])
  })

  it('new ids are version-4 UUIDs', () => {
    expect(newUuidV4((b) => b.fill(0xff))).toBe('ffffffff-ffff-4fff-bfff-ffffffffffff')
    expect(newUuidV4()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
  })
})
