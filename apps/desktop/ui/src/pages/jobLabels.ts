// Texts of the jobs list: status labels with their badge classes, kinds and birth dates.

export interface StatusLabel {
  label: string
  badge: 'status-open' | 'status-done' | 'status-error' | 'status-cancelled'
  error: boolean
}

const STATUS: Record<string, StatusLabel> = {
  received: { label: 'Empfangen', badge: 'status-open', error: false },
  sent_to_device: { label: 'An Gerät übergeben', badge: 'status-open', error: false },
  awaiting_result: { label: 'Wartet auf Ergebnis', badge: 'status-open', error: false },
  result_processed: { label: 'Verarbeitet', badge: 'status-done', error: false },
  uploaded: { label: 'Hochgeladen', badge: 'status-done', error: false },
  failed: { label: 'Fehlgeschlagen', badge: 'status-error', error: true },
  timeout: { label: 'Zeitüberschreitung', badge: 'status-error', error: true },
  cancelled: { label: 'Abgebrochen', badge: 'status-cancelled', error: false },
}

export function jobStatus(status: string): StatusLabel {
  return STATUS[status] ?? { label: status, badge: 'status-open', error: false }
}

export function kindLabel(kind: string): string {
  if (kind === 'exam_order') return 'Untersuchung'
  if (kind === 'gdt_file') return 'Laboranfrage'
  return 'Unbekannt'
}

/** GDT birth dates TTMMJJJJ as TT.MM.JJJJ; other texts unchanged; none as "—". */
export function formatBirthDate(value: string | null): string {
  if (!value) return '—'
  if (/^[0-9]{8}$/.test(value)) return `${value.slice(0, 2)}.${value.slice(2, 4)}.${value.slice(4)}`
  return value
}
