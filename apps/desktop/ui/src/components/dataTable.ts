// The list rules of DataTable and ActionMenu as plain functions: row selection, filter options,
// sorting, paging and menu placement, so they can be tested as tables of cases.

import { startOfLocalDay } from '../time'

export const PAGE_SIZE = 25

export type SortDirection = 'asc' | 'desc'
export type SortValue = number | string

export interface Column<R> {
  key: string
  label: string
  text?: (row: R) => string
  sortValue?: (row: R) => SortValue
  initialDirection?: SortDirection
  visible?: boolean
  cellClass?: string
}

export interface SearchDescriptor<R> {
  id: string
  placeholder: string
  text: (row: R) => string
}

export type FilterValue = string | string[] | null

export interface FilterDescriptor<R> {
  id: string
  label: string
  allLabel: string
  value: (row: R) => FilterValue
  format: (value: string) => string
}

export interface PeriodDescriptor<R> {
  id: string
  timestamp: (row: R) => number
}

export type Period = 'all' | 'today' | '7d' | '30d'

export const PERIOD_OPTIONS: { value: Period; label: string }[] = [
  { value: 'all', label: 'Alle' },
  { value: 'today', label: 'Heute' },
  { value: '7d', label: 'Letzte 7 Tage' },
  { value: '30d', label: 'Letzte 30 Tage' },
]

/** The earliest timestamp a period admits, or null for no limit. */
export function periodStart(period: Period, nowSecs: number): number | null {
  switch (period) {
    case 'today':
      return startOfLocalDay(nowSecs)
    case '7d':
      return nowSecs - 604800
    case '30d':
      return nowSecs - 2592000
    default:
      return null
  }
}

const defaultCollator = new Intl.Collator()
const deCollator = new Intl.Collator('de-AT')

/** The distinct values the rows yield for a filter, ordered by their display text. */
export function filterOptions<R>(rows: readonly R[], filter: FilterDescriptor<R>): string[] {
  const seen = new Set<string>()
  for (const row of rows) {
    const v = filter.value(row)
    if (v === null) continue
    for (const item of Array.isArray(v) ? v : [v]) seen.add(item)
  }
  return [...seen].sort((a, b) => defaultCollator.compare(filter.format(a), filter.format(b)))
}

export interface Selection {
  term: string
  /** Filter id to chosen value; "" or absent means no restriction. */
  filterValues: Record<string, string>
  period: Period
}

export function selectionActive(sel: Selection): boolean {
  return sel.term.trim() !== '' || sel.period !== 'all' || Object.values(sel.filterValues).some((v) => v !== '')
}

export function selectRows<R>(
  rows: readonly R[],
  sel: Selection,
  descriptors: { search?: SearchDescriptor<R>; filters?: readonly FilterDescriptor<R>[]; period?: PeriodDescriptor<R> },
  nowSecs: number,
): R[] {
  const term = sel.term.trim().toLowerCase()
  const start = descriptors.period ? periodStart(sel.period, nowSecs) : null
  return rows.filter((row) => {
    if (term !== '' && descriptors.search && !descriptors.search.text(row).toLowerCase().includes(term)) return false
    for (const f of descriptors.filters ?? []) {
      const chosen = sel.filterValues[f.id] ?? ''
      if (chosen === '') continue
      const v = f.value(row)
      if (Array.isArray(v) ? !v.includes(chosen) : v !== chosen) return false
    }
    if (start !== null && descriptors.period && descriptors.period.timestamp(row) < start) return false
    return true
  })
}

export function compareSortValues(a: SortValue, b: SortValue): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b
  return deCollator.compare(String(a), String(b))
}

/** Stable sort by a visible sortable column; any other key keeps the incoming order. */
export function sortRows<R>(rows: readonly R[], columns: readonly Column<R>[], key: string | null, direction: SortDirection): R[] {
  const column = columns.find((c) => c.visible !== false && c.key === key)
  const sortValue = column?.sortValue
  if (!sortValue) return [...rows]
  const sign = direction === 'desc' ? -1 : 1
  return rows
    .map((row, index) => ({ row, index, value: sortValue(row) }))
    .sort((x, y) => sign * compareSortValues(x.value, y.value) || x.index - y.index)
    .map((x) => x.row)
}

export function pageCount(selected: number): number {
  return Math.max(1, Math.ceil(selected / PAGE_SIZE))
}

export function pageRows<R>(rows: readonly R[], page: number): R[] {
  return rows.slice(PAGE_SIZE * (page - 1), PAGE_SIZE * page)
}

// ---- action menu ----

export interface MenuOption {
  key: string
  label: string
  destructive?: boolean
  tone?: 'ok' | 'error'
  title?: string
}

/** Non-destructive entries first, then destructive ones, each group in its given order. */
export function orderMenuOptions(options: readonly MenuOption[]): MenuOption[] {
  return [...options.filter((o) => !o.destructive), ...options.filter((o) => o.destructive)]
}

export type MenuKey = 'ArrowDown' | 'ArrowUp' | 'Home' | 'End'

/** The active entry after a navigation key; `current` -1 means none is active. */
export function nextActive(key: MenuKey, current: number, count: number): number {
  if (count === 0) return -1
  switch (key) {
    case 'ArrowDown':
      return current < 0 || current >= count - 1 ? 0 : current + 1
    case 'ArrowUp':
      return current <= 0 ? count - 1 : current - 1
    case 'Home':
      return 0
    case 'End':
      return count - 1
  }
}

export interface Rect {
  top: number
  bottom: number
  left: number
  right: number
}

const MENU_MARGIN = 8
const MENU_GAP = 4

/** Where the menu goes, fixed to the window: below the trigger, or above it when it would not fit. */
export function menuPosition(
  trigger: Rect,
  menu: { width: number; height: number },
  viewport: { width: number; height: number },
): { top: number; left: number } {
  let top = trigger.bottom + MENU_GAP
  if (top + menu.height > viewport.height - MENU_MARGIN) {
    top = Math.max(MENU_MARGIN, trigger.top - MENU_GAP - menu.height)
  }
  const left = Math.max(MENU_MARGIN, Math.min(trigger.right - menu.width, viewport.width - menu.width - MENU_MARGIN))
  return { top, left }
}
