import type { CustomerHit, ResultSummary, SkippedFile } from '../../api'
import type { MenuOption } from '../../components/dataTable'
import { formatBirthDate } from '../jobLabels'

export type DisplayStatus = 'uploaded' | 'unassignable' | 'rejected' | 'assigned' | 'open'

export const STATUS_LABELS: Record<DisplayStatus, { label: string; badge: string; rank: number }> = {
  uploaded: { label: 'Hochgeladen', badge: 'badge-ok', rank: 3 },
  unassignable: { label: 'Nicht zuordenbar', badge: 'badge-err', rank: 4 },
  rejected: { label: 'Abgelehnt', badge: 'badge-err', rank: 1 },
  assigned: { label: 'Zugeordnet', badge: 'badge-ok', rank: 2 },
  open: { label: 'Offen', badge: 'badge-warn', rank: 0 },
}

const REJECTIONS: Record<string, string> = {
  storage_exhausted:
    'Der Speicherplatz des Accounts ist erschöpft. Nach dem Freiräumen oder einer Erweiterung ist ein erneuter Versuch möglich.',
  file_too_large: 'Ein Anhang ist zu groß für die Ablage in der Kundenakte.',
  media_type_rejected: 'Der Dateityp eines Anhangs ist für die Kundenakte nicht zugelassen.',
  device_user_missing: 'Dem verbundenen Gerät ist in Velmor kein Benutzer zugeordnet. Das lässt sich nur über den Support beheben.',
  validation_error: 'Das Ergebnis wurde von Velmor als fehlerhaft abgelehnt. Der Support kann den Fall prüfen.',
  not_found: 'Der zugeordnete Kunde ist in Velmor nicht mehr vorhanden. Eine neue Zuweisung ist nötig.',
}

const SKIP_REASONS: Record<string, string> = {
  file_too_large: 'Die Datei ist zu groß für die Ablage in der Kundenakte.',
  media_type_rejected: 'Der Dateityp ist für die Kundenakte nicht zugelassen.',
  storage_exhausted:
    'Der Speicherplatz des Accounts ist erschöpft. Nach dem Freiräumen oder einer Erweiterung lässt sich die Datei erneut senden.',
}

export const SKIPPED_HINT_ENDGUELTIG =
  'Diese Dateien liegen nicht mehr auf diesem Rechner. Velmor hat sie nicht übernommen, ein erneuter Versuch ist nicht möglich.'
export const SKIPPED_HINT_WIEDERHOLBAR =
  'Diese Dateien liegen noch auf diesem Rechner. Ist die Ursache behoben, holt „Anhänge erneut senden“ sie nach.'
export const SKIPPED_HINT_GEMISCHT =
  'Die endgültig abgelehnten Dateien liegen nicht mehr auf diesem Rechner. Die übrigen liegen noch hier: ist die Ursache behoben, holt „Anhänge erneut senden“ sie nach.'
export const UNASSIGNABLE_TEXT =
  'Der Account dieses Ergebnisses ist nicht mehr verbunden. Zuweisen und erneut versuchen sind nicht möglich, das Ergebnis lässt sich nur noch ansehen oder verwerfen.'

export const rejectionText = (code: string) => REJECTIONS[code] ?? code
export const skipReasonText = (reason: string) => SKIP_REASONS[reason] ?? 'Velmor hat die Datei nicht übernommen.'

/**
 * The first rule that applies wins. Unassignable comes before rejected and assigned: without a
 * linked account neither a new attempt nor an assignment leads anywhere. While no account is
 * loaded, nothing counts as unassignable.
 */
export function displayStatus(r: ResultSummary, tenants: ReadonlySet<string>): DisplayStatus {
  if (r.uploaded_at !== null) return 'uploaded'
  if (tenants.size > 0 && (r.tenant_id === null || !tenants.has(r.tenant_id))) return 'unassignable'
  if (r.upload_error) return 'rejected'
  if (r.match_state === 'assigned') return 'assigned'
  return 'open'
}

/** The rule the core's count of open results follows, independent of the display status. */
export const isHandled = (r: ResultSummary) => r.uploaded_at !== null || r.match_state === 'assigned'

export function resultMenu(r: ResultSummary, status: DisplayStatus): MenuOption[] {
  const assignable = r.tenant_id !== null && status !== 'unassignable'
  const options: MenuOption[] = []
  if (assignable && !isHandled(r) && !r.upload_error) options.push({ key: 'assign', label: 'Kunde zuweisen' })
  if (assignable && r.upload_error) options.push({ key: 'retry', label: 'Erneut versuchen' })
  if (r.tenant_id !== null && r.uploaded_at !== null && r.skipped_files.some((f) => f.retryable)) {
    options.push({ key: 'retry_attachments', label: 'Anhänge erneut senden' })
  }
  if (r.customer_url) options.push({ key: 'record', label: 'Kundenakte öffnen' })
  options.push({ key: 'details', label: 'Details ansehen' })
  if (r.uploaded_at === null) options.push({ key: 'discard', label: 'Verwerfen', destructive: true })
  return options
}

const normalise = (s: string) => s.trim().replace(/\s+/g, ' ').toLowerCase()

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`

/** The patient cell: name, the device's differing name, and the small facts line. */
export function patientLines(r: ResultSummary): { name: string; deviceName: string | null; facts: string } {
  const name = r.customer_label || r.patient_label || '—'
  const differs = !!r.customer_label && !!r.patient_label && normalise(r.customer_label) !== normalise(r.patient_label)
  const facts = [
    ...(r.patient_geburtsdatum ? [formatBirthDate(r.patient_geburtsdatum)] : []),
    plural(r.value_count, 'Wert', 'Werte'),
    plural(r.attachment_count, 'Anhang', 'Anhänge'),
  ].join(' · ')
  return { name, deviceName: differs ? r.patient_label : null, facts }
}

export function skippedNote(files: readonly SkippedFile[]): string | null {
  if (files.length === 0) return null
  return `⚠ ${files.length} ${files.length === 1 ? 'Anhang' : 'Anhänge'} nicht übernommen`
}

export function skippedHint(files: readonly SkippedFile[]): string {
  const retryable = files.filter((f) => f.retryable).length
  if (retryable > 0 && retryable < files.length) return SKIPPED_HINT_GEMISCHT
  if (retryable === files.length) return SKIPPED_HINT_WIEDERHOLBAR
  return SKIPPED_HINT_ENDGUELTIG
}

/** A person's name "Nachname, Vorname", else the company, else "Ohne Namen". */
export function customerName(hit: CustomerHit): string {
  const person = [hit.last_name, hit.first_name].filter((s): s is string => !!s).join(', ')
  return person || hit.company_name || 'Ohne Namen'
}

/** Birth dates of the cloud in ISO form JJJJ-MM-TT read TT.MM.JJJJ; other texts unchanged. */
export function formatIsoDate(text: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text)
  return m ? `${m[3]}.${m[2]}.${m[1]}` : text
}

export function hitMeta(hit: CustomerHit): string {
  const person = [hit.last_name, hit.first_name].some((s) => !!s)
  return [
    hit.birthdate ? formatIsoDate(hit.birthdate) : null,
    hit.customer_number ? `Nr. ${hit.customer_number}` : null,
    person && hit.company_name ? hit.company_name : null,
  ]
    .filter((s): s is string => s !== null)
    .join(' · ')
}
