import type { EventEntry } from '../../api'
import type { Tone } from './accounts'

const two = (n: number) => String(n).padStart(2, '0')

/** The proposed bundle name for a click at the local time `at`. */
export function bundleFileName(at: Date): string {
  const date = `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`
  return `velmor-connect-debug-${date}-${two(at.getHours())}${two(at.getMinutes())}.zip`
}

export function levelBadge(level: string): { text: string; tone: Tone | 'accent' | null } {
  if (level === 'info') return { text: 'Info', tone: 'accent' }
  if (level === 'warn') return { text: 'Warn', tone: 'warn' }
  if (level === 'error') return { text: 'Fehler', tone: 'error' }
  return { text: level, tone: null }
}

/**
 * The core answers oldest first; the log shows the newest on top. With an account chosen, its
 * entries and the system's own (no account) remain.
 */
export function eventRows(entries: readonly EventEntry[], tenant: string): EventEntry[] {
  const shown = tenant === '' ? entries : entries.filter((e) => !e.tenant_id || e.tenant_id === tenant)
  return [...shown].reverse()
}
