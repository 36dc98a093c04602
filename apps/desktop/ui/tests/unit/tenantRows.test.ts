import { describe, expect, it } from 'vitest'
import { shallowRef } from 'vue'
import { useTenantRows } from '../../src/composables/useTenantRows'
import { installFixtures } from '../support/fixtureTransport'
import { account } from '../support/records'

const items = shallowRef([
  { id: 'a', tenant_id: 't1', created_at: 100 },
  { id: 'b', tenant_id: 't2', created_at: 200 },
  { id: 'c', tenant_id: null, created_at: 300 },
])
const ids = (rows: readonly { id: string }[]) => rows.map((r) => r.id)

describe('rows of the chosen account', () => {
  it('with several accounts the choice narrows the rows; "" shows all', async () => {
    installFixtures({ list_accounts: { ok: [account({ tenant_id: 't1' }), account({ tenant_id: 't2' })] } })
    const t = useTenantRows(items)
    await t.accounts.load()
    expect(ids(t.rows.value)).toEqual(['a', 'b', 'c'])
    t.accounts.selected.value = 't2'
    expect(t.activeTenant.value).toBe('t2')
    expect(ids(t.rows.value)).toEqual(['b'])
    t.accounts.selected.value = ''
    expect(t.activeTenant.value).toBeNull()
    expect(ids(t.rows.value)).toEqual(['a', 'b', 'c'])
  })

  it('a choice left over from a second account that has gone hides nothing', async () => {
    const core = installFixtures({ list_accounts: { ok: [account({ tenant_id: 't1' }), account({ tenant_id: 't2' })] } })
    const t = useTenantRows(items)
    await t.accounts.load()
    t.accounts.selected.value = 't2'
    core.set('list_accounts', { ok: [account({ tenant_id: 't1' })] })
    await t.accounts.load()
    expect(t.activeTenant.value).toBeNull()
    expect(ids(t.rows.value)).toEqual(['a', 'b', 'c'])
  })

  it('the account column shows only with several accounts', async () => {
    const core = installFixtures({ list_accounts: { ok: [account({ tenant_id: 't1' })] } })
    const t = useTenantRows(items)
    await t.accounts.load()
    expect(t.leadingColumns().map((c) => [c.key, c.visible])).toEqual([
      ['created_at', undefined],
      ['tenant', false],
    ])
    core.set('list_accounts', { ok: [account({ tenant_id: 't1' }), account({ tenant_id: 't2' })] })
    await t.accounts.load()
    expect(t.leadingColumns()[1].visible).toBe(true)
  })
})
