import type { LinkStatus, UpdateStatus } from '../../api'
import type { Tone } from './accounts'

export function engineBadge(link: LinkStatus | null): { text: string; tone: Tone } {
  if (!link) return { text: 'Unbekannt', tone: 'neutral' }
  if (link.engine_starting) return { text: 'Engine: Startet …', tone: 'neutral' }
  if (link.engine_running) return { text: 'Engine: Läuft', tone: 'ok' }
  return { text: 'Engine: Gestoppt', tone: 'warn' }
}

/** The overview's update row, or null while the update status asks for no attention. */
export function overviewUpdateRow(status: UpdateStatus | null): { title: string; subtitle: string | null } | null {
  switch (status?.state) {
    case 'available':
      return { title: 'Update verfügbar', subtitle: `Version ${status.version ?? ''} kann jetzt geladen werden.` }
    case 'ready':
      return { title: 'Neu starten, um zu aktualisieren', subtitle: `Version ${status.version ?? ''} liegt bereit.` }
    case 'failed':
      return { title: 'Aktualisierung fehlgeschlagen', subtitle: status.message || null }
    default:
      return null
  }
}
