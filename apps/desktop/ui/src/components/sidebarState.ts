import type { AccountRow, UpdateStatus } from '../api'
import { updateActionLabel } from '../composables/useUpdateAction'

export type Tone = 'ok' | 'warn' | 'error' | 'neutral'

export interface ConnectionState {
  tone: Tone
  text: string
}

/** The sidebar's connection line; the first rule that applies wins. */
export function connectionState(accounts: readonly AccountRow[]): ConnectionState {
  if (accounts.length === 0) return { tone: 'neutral', text: 'Status unbekannt' }
  if (accounts.some((a) => a.last_exit === 'reonboarding_required')) {
    return { tone: 'warn', text: 'Neu-Aktivierung nötig' }
  }
  if (accounts.every((a) => a.connected)) return { tone: 'ok', text: 'Verbunden' }
  if (accounts.some((a) => a.connecting) && accounts.every((a) => a.connected || a.connecting)) {
    return { tone: 'neutral', text: 'Verbindungsaufbau …' }
  }
  if (!accounts.some((a) => a.connected)) return { tone: 'error', text: 'Getrennt' }
  return { tone: 'warn', text: 'Teilweise verbunden' }
}

export interface UpdateEntry {
  tone: Tone
  /** One line, or the version line over the action label. */
  lines: [string] | [string, string]
  tooltip: string | null
  disabled: boolean
  /** Where a click leads: the diagnostics tab for a failure, else the update action. */
  opensDiagnostics: boolean
}

/** The sidebar's update entry, or null when the state shows none. */
export function updateEntry(status: UpdateStatus | null, busy: boolean): UpdateEntry | null {
  if (!status) return null
  let text: string
  let tone: Tone
  switch (status.state) {
    case 'available':
      text = busy ? 'Update wird geladen …' : 'Update verfügbar'
      tone = 'warn'
      break
    case 'ready':
      text = 'Jetzt neu starten'
      tone = 'warn'
      break
    case 'failed':
      text = 'Update fehlgeschlagen'
      tone = 'error'
      break
    default:
      return null
  }
  const action = updateActionLabel(status.state, busy)
  const lines: UpdateEntry['lines'] = status.version && action ? [`Neue Version ${status.version}`, action] : [text]
  return {
    tone,
    lines,
    tooltip: status.state === 'failed' ? status.message : null,
    disabled: busy,
    opensDiagnostics: status.state === 'failed',
  }
}
