import { describe, expect, it, vi } from 'vitest'
import { nextTick, type Component } from 'vue'
import { mount } from '@vue/test-utils'
import DataTable from '../../src/components/DataTable.vue'
import {
  filterOptions,
  menuPosition,
  nextActive,
  orderMenuOptions,
  pageCount,
  selectRows,
  sortRows,
  type Column,
  type FilterDescriptor,
  type Period,
} from '../../src/components/dataTable'
import { startOfLocalDay } from '../../src/time'

interface Row {
  id: string
  name: string
  status: string
  shares: string[] | null
  ts: number
  n: number | string
}

const NOW = 1_700_000_000
const row = (id: string, over: Partial<Row> = {}): Row => ({
  id,
  name: `Name ${id}`,
  status: 'open',
  shares: null,
  ts: NOW,
  n: 0,
  ...over,
})

const statusFilter: FilterDescriptor<Row> = {
  id: 'status',
  label: 'Status',
  allLabel: 'Alle Status',
  value: (r) => r.status,
  format: (v) => v.toUpperCase(),
}
const shareFilter: FilterDescriptor<Row> = {
  id: 'share',
  label: 'Freigabe',
  allLabel: 'Alle',
  value: (r) => r.shares,
  format: (v) => v,
}
const descriptors = {
  search: { id: 's', placeholder: '', text: (r: Row) => `${r.name} ${r.status}` },
  filters: [statusFilter, shareFilter],
  period: { id: 'p', timestamp: (r: Row) => r.ts },
}

describe('row selection', () => {
  const rows = [
    row('a', { name: 'Müller, Anna', status: 'failed', shares: ['c1', 'c2'], ts: NOW - 100 }),
    row('b', { name: 'Berger, Paul', status: 'uploaded', shares: ['c2'], ts: NOW - 700000 }),
    row('c', { name: 'Anders, Eva', status: 'failed', shares: null, ts: NOW - 3000000 }),
  ]
  it.each<[string, string, Record<string, string>, Period, string[]]>([
    ['no selection passes every row', '', {}, 'all', ['a', 'b', 'c']],
    ['the term is trimmed and lower-cased', '  MÜLLER ', {}, 'all', ['a']],
    ['a blank term passes every row', '   ', {}, 'all', ['a', 'b', 'c']],
    ['a single value must equal', '', { status: 'failed' }, 'all', ['a', 'c']],
    ['a list value matches any element', '', { share: 'c2' }, 'all', ['a', 'b']],
    ['null matches no chosen value', '', { share: 'c1' }, 'all', ['a']],
    ['the empty value is no restriction', '', { status: '' }, 'all', ['a', 'b', 'c']],
    ['last 7 days', '', {}, '7d', ['a']],
    ['last 30 days', '', {}, '30d', ['a', 'b']],
    ['all three together', 'a', { status: 'failed' }, '30d', ['a']],
  ])('%s', (_name, term, filterValues, period, ids) => {
    expect(selectRows(rows, { term, filterValues, period }, descriptors, NOW).map((r) => r.id)).toEqual(ids)
  })

  it('today starts at local midnight', () => {
    const midnight = startOfLocalDay(NOW)
    const rs = [row('before', { ts: midnight - 1 }), row('at', { ts: midnight })]
    expect(selectRows(rs, { term: '', filterValues: {}, period: 'today' }, descriptors, NOW).map((r) => r.id)).toEqual(['at'])
  })
})

describe('filter options', () => {
  it('are the distinct values of the rows, list elements each, null none, ordered by display text', () => {
    const rows = [row('1', { shares: ['zeta', 'alpha'] }), row('2', { shares: null }), row('3', { shares: ['alpha', 'Beta'] })]
    expect(filterOptions(rows, shareFilter)).toEqual(['alpha', 'Beta', 'zeta'])
    const byFormat: FilterDescriptor<Row> = { ...statusFilter, format: (v) => ({ x: 'B', y: 'A' })[v] ?? v }
    expect(filterOptions([row('1', { status: 'x' }), row('2', { status: 'y' }), row('3', { status: 'x' })], byFormat)).toEqual(['y', 'x'])
  })
})

describe('sorting', () => {
  const cols: Column<Row>[] = [
    { key: 'n', label: 'N', sortValue: (r) => r.n },
    { key: 'name', label: 'Name', sortValue: (r) => r.name },
    { key: 'hidden', label: 'H', sortValue: (r) => r.n, visible: false },
    { key: 'plain', label: 'P' },
  ]
  const ids = (rs: Row[]) => rs.map((r) => r.id).join('')
  it.each<[string, Row[], string | null, 'asc' | 'desc', string]>([
    ['numbers by their difference', [row('a', { n: 10 }), row('b', { n: 9 }), row('c', { n: 100 })], 'n', 'asc', 'bac'],
    ['descending negates', [row('a', { n: 10 }), row('b', { n: 9 }), row('c', { n: 100 })], 'n', 'desc', 'cab'],
    ['a number and a text compare as texts', [row('a', { n: '10' }), row('b', { n: 9 })], 'n', 'asc', 'ab'],
    [
      'texts de-AT, umlauts beside their letter',
      [row('a', { name: 'Zeller' }), row('b', { name: 'Öhler' }), row('c', { name: 'Ortner' })],
      'name',
      'asc',
      'bca',
    ],
    [
      'ties keep their incoming order',
      [row('a', { n: 1 }), row('b', { n: 0 }), row('c', { n: 1 }), row('d', { n: 0 })],
      'n',
      'asc',
      'bdac',
    ],
    ['ties keep their order descending too', [row('a', { n: 1 }), row('b', { n: 0 }), row('c', { n: 1 })], 'n', 'desc', 'acb'],
    ['no sort column keeps the order', [row('b'), row('a')], null, 'asc', 'ba'],
    ['an unknown key keeps the order', [row('b'), row('a')], 'nope', 'asc', 'ba'],
    ['a hidden column is not a sort column', [row('a', { n: 2 }), row('b', { n: 1 })], 'hidden', 'asc', 'ab'],
    ['a column without sort value keeps the order', [row('b'), row('a')], 'plain', 'asc', 'ba'],
  ])('%s', (_name, rows, key, dir, expected) => {
    expect(ids(sortRows(rows, cols, key, dir))).toBe(expected)
  })
})

describe('paging and menu rules', () => {
  it.each([
    [0, 1],
    [1, 1],
    [25, 1],
    [26, 2],
    [50, 2],
    [51, 3],
  ])('%i rows give %i pages', (n, pages) => {
    expect(pageCount(n)).toBe(pages)
  })

  it.each<[string, number, number, number]>([
    ['ArrowDown', -1, 3, 0],
    ['ArrowDown', 0, 3, 1],
    ['ArrowDown', 2, 3, 0],
    ['ArrowUp', -1, 3, 2],
    ['ArrowUp', 0, 3, 2],
    ['ArrowUp', 2, 3, 1],
    ['Home', 2, 3, 0],
    ['End', 0, 3, 2],
    ['ArrowDown', -1, 0, -1],
  ])('%s from %i of %i goes to %i', (key, from, count, to) => {
    expect(nextActive(key as 'ArrowDown', from, count)).toBe(to)
  })

  it('orders destructive entries last, each group in its order', () => {
    const o = orderMenuOptions([
      { key: 'del', label: 'Löschen', destructive: true },
      { key: 'a', label: 'A' },
      { key: 'drop', label: 'Verwerfen', destructive: true },
      { key: 'b', label: 'B' },
    ])
    expect(o.map((x) => x.key)).toEqual(['a', 'b', 'del', 'drop'])
  })

  const viewport = { width: 1200, height: 700 }
  const menu = { width: 180, height: 120 }
  it.each<[string, { top: number; bottom: number; left: number; right: number }, { top: number; left: number }]>([
    ['below the trigger, right edges aligned', { top: 100, bottom: 124, left: 900, right: 930 }, { top: 128, left: 750 }],
    ['upwards near the bottom', { top: 600, bottom: 624, left: 900, right: 930 }, { top: 476, left: 750 }],
    ['never left of 8 px', { top: 100, bottom: 124, left: 10, right: 40 }, { top: 128, left: 8 }],
    ['never past the right margin', { top: 100, bottom: 124, left: 1190, right: 1250 }, { top: 128, left: 1012 }],
  ])('%s', (_name, trigger, expected) => {
    expect(menuPosition(trigger, menu, viewport)).toEqual(expected)
  })

  it('a tall menu that fits neither way is kept at 8 px from the top', () => {
    expect(menuPosition({ top: 300, bottom: 324, left: 500, right: 530 }, { width: 180, height: 600 }, viewport).top).toBe(8)
  })
})

describe('DataTable component', () => {
  const columns: Column<Row>[] = [
    { key: 'name', label: 'Name', text: (r) => r.name, sortValue: (r) => r.name },
    { key: 'n', label: 'Zahl', text: (r) => String(r.n), sortValue: (r) => r.n, initialDirection: 'desc' },
    { key: 'status', label: 'Status', text: (r) => r.status },
  ]
  const many = (n: number, status = 'open') =>
    Array.from({ length: n }, (_, i) => row(String(i).padStart(3, '0'), { n: i, status, name: `Name ${String(i).padStart(3, '0')}` }))

  function table(props: Record<string, unknown>) {
    return mount(DataTable as Component, {
      props: { rows: [], columns, rowKey: (r: Row) => r.id, emptyText: 'Leer.', ...props },
      slots: { notice: '<div class="my-notice">Hinweis</div>' },
    })
  }
  const pager = (w: ReturnType<typeof table>) => w.find('.pager-text')
  const clickButton = async (w: ReturnType<typeof table>, text: string) =>
    w
      .findAll('button')
      .find((b) => b.text() === text)!
      .trigger('click')

  it('a chosen period moves on with the time while the rows stay the same', async () => {
    vi.useFakeTimers()
    try {
      // A minute before midnight: the row of this evening is today's until the day turns.
      const midnight = startOfLocalDay(NOW) + 86400
      vi.setSystemTime((midnight - 60) * 1000)
      const w = table({ rows: [row('abend', { ts: midnight - 3600 })], period: descriptors.period })
      await w.find('select').setValue('today')
      expect(w.findAll('tbody tr')).toHaveLength(1)
      await vi.advanceTimersByTimeAsync(60_000)
      expect(w.text()).not.toContain('Name abend')
      w.unmount()
    } finally {
      vi.useRealTimers()
    }
  })

  it('26 rows give two pages; shrinking to 25 on page 2 returns to page 1 and hides the pager', async () => {
    const w = table({ rows: many(26), paginate: true })
    expect(pager(w).text()).toBe('Seite 1 von 2')
    expect(w.findAll('tbody tr')).toHaveLength(25)
    await clickButton(w, 'Weiter')
    expect(pager(w).text()).toBe('Seite 2 von 2')
    expect(w.findAll('tbody tr')).toHaveLength(1)
    await w.setProps({ rows: many(25) })
    await nextTick()
    expect(w.find('.pager').exists()).toBe(false)
    expect(w.findAll('tbody tr')).toHaveLength(25)
  })

  it('typing a search returns to page 1, sorting keeps the page', async () => {
    const w = table({ rows: many(80), paginate: true, search: descriptors.search })
    await clickButton(w, 'Weiter')
    await clickButton(w, 'Weiter')
    expect(pager(w).text()).toBe('Seite 3 von 4')
    await w.findAll('thead button')[1].trigger('click')
    expect(pager(w).text()).toBe('Seite 3 von 4')
    await w.find('input[type="search"]').setValue('name')
    expect(pager(w).text()).toBe('Seite 1 von 4')
  })

  it('header buttons: sort state, arrows, flip and initial direction', async () => {
    const w = table({ rows: many(3), defaultSort: { key: 'name', direction: 'asc' } })
    const ths = () => w.findAll('th')
    expect(ths().map((t) => t.attributes('aria-sort'))).toEqual(['ascending', 'none', undefined])
    expect(ths()[0].text()).toBe('Name↑')
    expect(ths()[2].find('button').exists()).toBe(false)
    await ths()[0].find('button').trigger('click')
    expect(ths()[0].attributes('aria-sort')).toBe('descending')
    expect(w.findAll('tbody td')[0].text()).toBe('Name 002')
    await ths()[1].find('button').trigger('click')
    expect(ths().map((t) => t.attributes('aria-sort'))).toEqual(['none', 'descending', undefined])
    expect(ths()[1].text()).toBe('Zahl↓')
  })

  it('a chosen status that disappears from the rows falls back to no restriction', async () => {
    const rows = [...many(2, 'failed'), ...many(2, 'open')]
    const w = table({ rows, filters: [statusFilter] })
    await w.find('select').setValue('failed')
    expect(w.findAll('tbody tr')).toHaveLength(2)
    await w.setProps({ rows: many(3, 'open') })
    await nextTick()
    expect((w.find('select').element as HTMLSelectElement).value).toBe('')
    expect(w.findAll('tbody tr')).toHaveLength(3)
  })

  it('filters that come and go start unrestricted', async () => {
    const rows = [...many(2, 'failed'), ...many(2, 'open')]
    const w = table({ rows, filters: [statusFilter] })
    await w.find('select').setValue('failed')
    await w.setProps({ filters: [] })
    await w.setProps({ filters: [statusFilter] })
    await nextTick()
    expect((w.find('select').element as HTMLSelectElement).value).toBe('')
    expect(w.findAll('tbody tr')).toHaveLength(4)
  })

  it('filter bar order and option texts', () => {
    const w = table({ rows: many(2, 'failed'), ...descriptors, filters: [statusFilter] })
    expect(w.findAll('.filter-label').map((l) => l.text())).toEqual(['Suche', 'Status', 'Zeitraum'])
    expect(
      w
        .findAll('select')[0]
        .findAll('option')
        .map((o) => o.text()),
    ).toEqual(['Alle Status', 'FAILED'])
    expect(
      w
        .findAll('select')[1]
        .findAll('option')
        .map((o) => o.text()),
    ).toEqual(['Alle', 'Heute', 'Letzte 7 Tage', 'Letzte 30 Tage'])
  })

  it.each<[string, Record<string, unknown>, string | null, boolean]>([
    ['no rows and no selection: emptyText, no reset', { rows: [] }, 'Leer.', false],
    [
      'no rows after a search: filteredEmptyText and reset',
      { rows: many(2), search: descriptors.search, filteredEmptyText: 'Nichts dazu.' },
      'Nichts dazu.',
      true,
    ],
    ['no rows after a search without filteredEmptyText', { rows: many(2), search: descriptors.search }, 'Leer.', true],
  ])('%s', async (name, props, text, reset) => {
    const w = table(props)
    if (name.includes('search')) await w.find('input[type="search"]').setValue('zzz')
    expect(w.find('.empty-state').text()).toBe(text)
    expect(w.findAll('button').some((b) => b.text() === 'Filter zurücksetzen')).toBe(reset)
    if (reset) {
      await clickButton(w, 'Filter zurücksetzen')
      expect(w.findAll('tbody tr')).toHaveLength(2)
    }
  })

  it('an error replaces the table while the notice stays', () => {
    const w = table({ rows: many(3), error: 'SQLite-Fehler: database is locked' })
    expect(w.find('table').exists()).toBe(false)
    expect(w.find('[role="alert"]').text()).toBe('SQLite-Fehler: database is locked')
    expect(w.find('.my-notice').exists()).toBe(true)
  })

  it('hidden columns are not shown and a cell template takes the row', () => {
    const w = mount(DataTable as Component, {
      props: {
        rows: many(1),
        columns: [...columns, { key: 'secret', label: 'Geheim', visible: false, text: () => 'x' }],
        rowKey: (r: Row) => r.id,
        emptyText: '',
      },
      slots: { 'cell-status': '<template #cell-status="{ row }"><b>{{ row.status }}!</b></template>' },
    })
    expect(w.findAll('th').map((t) => t.text())).toEqual(['Name', 'Zahl', 'Status'])
    expect(w.find('tbody b').text()).toBe('open!')
  })
})
