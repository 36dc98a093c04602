import type { DavezizorInfo } from '../../api'
import type { AccountOption } from '../../composables/useAccountFilter'

export const connectorLabel = (kind: string) => (kind === 'gdt' ? 'GDT' : kind)

/** The kinds offered for a new device: GDT first, the others in the core's order. */
export function offeredKinds(connectors: readonly DavezizorInfo[]): DavezizorInfo[] {
  return [...connectors.filter((c) => c.kind === 'gdt'), ...connectors.filter((c) => c.kind !== 'gdt')]
}

/**
 * The share check boxes of the device dialog: one per company account, and one per share whose
 * company no longer has a linked account, so that such an orphaned share can still be removed
 * (the core refuses to save a device that names a company without a binding).
 */
export function shareChoices(
  options: readonly AccountOption[],
  shares: readonly string[],
): { value: string; label: string; orphaned: boolean }[] {
  const known = new Set(options.map((o) => o.value))
  return [
    ...options.map((o) => ({ value: o.value, label: o.label, orphaned: false })),
    ...shares.filter((s) => !known.has(s)).map((s) => ({ value: s, label: s, orphaned: true })),
  ]
}
