import { computed, shallowRef, ref } from 'vue'
import { listAccounts, type AccountRow } from '../api'
import { assignIfChanged } from '../sameValue'

export interface AccountOption {
  value: string
  label: string
}

const LOADING = 'Account wird geladen'

// Two filters on purpose: jobs, results and activities carry an account's tenant id, device shares
// carry company UUIDs; one filter with a configurable key could show one account's rows under
// another's name.

function createFilter(
  toOptions: (accounts: AccountRow[]) => AccountOption[],
  labelOf: (key: string, options: AccountOption[], accounts: AccountRow[]) => string,
) {
  const accounts = shallowRef<AccountRow[]>([])
  const selected = ref('')
  const options = computed(() => toOptions(accounts.value))
  const multipleAccounts = computed(() => options.value.length > 1)

  function labelFor(key: string | null): string {
    if (key === null) return '—'
    return labelOf(key, options.value, accounts.value)
  }

  async function load(): Promise<void> {
    try {
      assignIfChanged(accounts, await listAccounts())
    } catch {
      // The previous list stays.
    }
  }

  return { options, selected, multipleAccounts, labelFor, load }
}

export function useTenantAccountFilter() {
  return createFilter(
    (accounts) => accounts.map((a) => ({ value: a.tenant_id, label: a.company_name ?? LOADING })),
    (key, _options, accounts) => accounts.find((a) => a.tenant_id === key)?.company_name ?? LOADING,
  )
}

export function useCompanyAccountFilter() {
  return createFilter(
    (accounts) =>
      accounts
        .filter((a): a is AccountRow & { company_uuid: string } => a.company_uuid !== null)
        .map((a) => ({ value: a.company_uuid, label: a.company_name ?? a.company_uuid })),
    (key, options) => options.find((o) => o.value === key)?.label ?? key,
  )
}
