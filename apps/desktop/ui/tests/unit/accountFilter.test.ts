import { describe, expect, it } from 'vitest'
import { useCompanyAccountFilter, useTenantAccountFilter } from '../../src/composables/useAccountFilter'
import { installFixtures } from '../support/fixtureTransport'
import { account } from '../support/records'

const accounts = [
  account({ tenant_id: 't1', company_uuid: 'c1', company_name: 'Praxis Nord' }),
  account({ tenant_id: 't2', company_uuid: null, company_name: null }),
  account({ tenant_id: 't3', company_uuid: 'c3', company_name: null }),
]

describe('account filters', () => {
  it('tenant filter: options and labels', async () => {
    installFixtures({ list_accounts: { ok: accounts } })
    const f = useTenantAccountFilter()
    await f.load()
    expect(f.options.value).toEqual([
      { value: 't1', label: 'Praxis Nord' },
      { value: 't2', label: 'Account wird geladen' },
      { value: 't3', label: 'Account wird geladen' },
    ])
    expect(f.multipleAccounts.value).toBe(true)
    expect([null, 't1', 't2', 'gone'].map(f.labelFor)).toEqual(['—', 'Praxis Nord', 'Account wird geladen', 'Account wird geladen'])
  })

  it('company filter: accounts without a company are left out; unknown UUIDs shown unchanged', async () => {
    installFixtures({ list_accounts: { ok: accounts } })
    const f = useCompanyAccountFilter()
    await f.load()
    expect(f.options.value).toEqual([
      { value: 'c1', label: 'Praxis Nord' },
      { value: 'c3', label: 'c3' },
    ])
    expect([null, 'c1', 'c3', 'c-gone'].map(f.labelFor)).toEqual(['—', 'Praxis Nord', 'c3', 'c-gone'])
  })

  it('a failing reload keeps the previous list; one account is not several', async () => {
    const core = installFixtures({ list_accounts: { ok: [accounts[0]] } })
    const f = useTenantAccountFilter()
    await f.load()
    core.set('list_accounts', { err: 'Konfigurationsfehler: x' })
    await f.load()
    expect(f.options.value).toEqual([{ value: 't1', label: 'Praxis Nord' }])
    expect(f.multipleAccounts.value).toBe(false)
    expect(f.selected.value).toBe('')
  })
})
