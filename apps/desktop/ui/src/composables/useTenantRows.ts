import { computed, type Ref } from 'vue'
import type { Column } from '../components/dataTable'
import { formatShortDateTime } from '../time'
import { useTenantAccountFilter } from './useAccountFilter'

export type TenantAccountFilter = ReturnType<typeof useTenantAccountFilter>

// What the lists of jobs and results share: records that carry an account's tenant id and a
// creation time, narrowed to the account the header's filter chose. The choice counts only while
// there are several accounts to choose from, so a choice left over from a second account that has
// gone meanwhile hides nothing.
export function useTenantRows<T extends { tenant_id: string | null; created_at: number }>(items: Readonly<Ref<readonly T[]>>) {
  const accounts = useTenantAccountFilter()
  const activeTenant = computed(() => (accounts.multipleAccounts.value && accounts.selected.value !== '' ? accounts.selected.value : null))
  const rows = computed(() => (activeTenant.value === null ? items.value : items.value.filter((r) => r.tenant_id === activeTenant.value)))

  // The two leading columns: when (newest first on the first click), and whose, shown only with
  // several accounts.
  function leadingColumns(): Column<T>[] {
    return [
      {
        key: 'created_at',
        label: 'Zeitpunkt',
        text: (r) => formatShortDateTime(r.created_at),
        sortValue: (r) => r.created_at,
        initialDirection: 'desc',
        cellClass: 'cell-nowrap',
      },
      {
        key: 'tenant',
        label: 'Account',
        text: (r) => accounts.labelFor(r.tenant_id),
        visible: accounts.multipleAccounts.value,
        cellClass: 'cell-text',
      },
    ]
  }

  return { accounts, activeTenant, rows, leadingColumns }
}
