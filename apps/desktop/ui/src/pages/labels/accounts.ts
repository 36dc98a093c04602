import type { AccountRow } from '../../api'

// How an account is named and badged; the overview, the accounts list and the lab settings agree.

export type Tone = 'ok' | 'warn' | 'error' | 'neutral'

type AccountState = Pick<AccountRow, 'company_name' | 'connected' | 'connecting' | 'last_exit'>

export const ACCOUNT_LOADING = 'Account wird geladen'

export function accountName(a: Pick<AccountRow, 'company_name'>): string {
  return a.company_name ? a.company_name : ACCOUNT_LOADING
}

export function accountBadgeText(a: AccountState): string {
  if (a.last_exit === 'revoked') return 'Widerrufen'
  if (a.last_exit === 'reonboarding_required') return 'Neu-Aktivierung nötig'
  if (a.connected) return 'Verbunden'
  if (a.connecting) return 'Verbindungsaufbau …'
  return 'Getrennt'
}

export function accountBadgeTone(a: AccountState): Tone {
  if (!a.company_name) return 'neutral'
  if (a.last_exit === 'revoked') return 'error'
  if (a.last_exit === 'reonboarding_required') return 'warn'
  if (a.connected) return 'ok'
  if (a.connecting) return 'neutral'
  return 'warn'
}

/** A revoked or re-onboarding link cannot be woken, only replaced by a new activation. */
export function needsReactivation(a: Pick<AccountRow, 'last_exit'>): boolean {
  return a.last_exit === 'revoked' || a.last_exit === 'reonboarding_required'
}

/** The reconnect entry's label, or null when the account is connected or connecting. */
export function reconnectLabel(a: AccountState): string | null {
  if (a.connected || a.connecting) return null
  return needsReactivation(a) ? 'Neu aktivieren' : 'Erneut verbinden'
}
