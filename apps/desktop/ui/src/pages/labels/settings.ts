import type { AccountRow, DeviceConfig, UpdateStatus } from '../../api'

/** The hint line that an update status gives on the general settings tab. */
export function updateStatusHint(status: UpdateStatus): string {
  switch (status.state) {
    case 'available':
      return `Version ${status.version ?? ''} ist verfügbar.`
    case 'ready':
      return `Version ${status.version ?? ''} liegt bereit.`
    case 'failed':
      return status.message || 'Aktualisierung fehlgeschlagen.'
    default:
      return 'Kein Update verfügbar.'
  }
}

export function channelLabel(channel: string | null | undefined): string {
  if (channel === 'stable') return 'Stabil'
  if (channel === 'beta') return 'Beta'
  return channel ?? '–'
}

/**
 * The GDT devices an account may choose as its laboratory-request target. A lone account that the
 * cloud has not described yet may take any of them; among several, such an account gets none until
 * its company is known, since a device of another company must not receive its requests.
 */
export function labTargetDevices(account: AccountRow, accounts: readonly AccountRow[], devices: readonly DeviceConfig[]): DeviceConfig[] {
  const gdt = devices.filter((d) => d.connector === 'gdt')
  if (!account.company_uuid) return accounts.length === 1 ? gdt : []
  return gdt.filter((d) => (d.shared_with ?? []).includes(account.company_uuid as string))
}
