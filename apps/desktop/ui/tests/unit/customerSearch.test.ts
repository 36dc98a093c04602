import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createCustomerSearch } from '../../src/composables/useCustomerSearch'
import { installFixtures, settle } from '../support/fixtureTransport'

const hit = (id: string) => ({
  id,
  customer_number: null,
  last_name: id,
  first_name: null,
  company_name: null,
  birthdate: null,
  record_url: 'u',
})

describe('customer search', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('searches once, 800 ms after the last change of a term of three or more characters', async () => {
    const core = installFixtures({ search_customers: { ok: [hit('a')] } })
    const s = createCustomerSearch(() => 't1')
    s.input('Hu')
    await vi.advanceTimersByTimeAsync(2000)
    expect(core.count('search_customers')).toBe(0)
    s.input('Hub')
    await vi.advanceTimersByTimeAsync(700)
    s.input(' Hube ')
    await vi.advanceTimersByTimeAsync(799)
    expect(core.count('search_customers')).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(core.calls.map((c) => c.args)).toEqual([{ tenantId: 't1', query: 'Hube' }])
    expect([s.hits.value.map((h) => h.id), s.searched.value]).toEqual([['a'], true])
  })

  it('drops an answer overtaken by a newer search or by a shortened term', async () => {
    const { setTransport } = await import('../../src/api')
    const pending: ((v: unknown) => void)[] = []
    setTransport({ invoke: () => new Promise((ok) => pending.push(ok)) })
    const s = createCustomerSearch(() => 't1')
    s.input('Hub')
    await vi.advanceTimersByTimeAsync(800)
    s.input('Hube')
    await vi.advanceTimersByTimeAsync(800)
    pending[1]([hit('neu')])
    await settle()
    pending[0]([hit('alt')])
    await settle()
    expect(s.hits.value.map((h) => h.id)).toEqual(['neu'])

    s.input('Hubert')
    await vi.advanceTimersByTimeAsync(800)
    s.input('Hu')
    pending.at(-1)!([hit('spät')])
    await settle()
    expect([s.hits.value, s.searched.value]).toEqual([[], false])
  })

  it('a failure shows its text and no hits', async () => {
    installFixtures({ search_customers: { err: 'Kundensuche nicht möglich: Anmeldung des Accounts ist abgelaufen' } })
    const s = createCustomerSearch(() => 't1')
    s.input('Huber')
    await vi.advanceTimersByTimeAsync(800)
    await settle()
    expect([s.error.value, s.hits.value, s.searched.value]).toEqual([
      'Kundensuche nicht möglich: Anmeldung des Accounts ist abgelaufen',
      [],
      false,
    ])
    installFixtures({ search_customers: { err: { code: 42 } } })
    s.input('Hubert')
    await vi.advanceTimersByTimeAsync(800)
    await settle()
    expect(s.error.value).toBe('Die Kundensuche ist nicht erreichbar.')
  })
})
