import type { SchemaField } from '../api'

// The rules of the device settings form, built from a connector's published schema: what each
// control shows, how an edit changes the values, which defaults are written in, and the checks.

export type Values = Record<string, unknown>

/** A value counts as present when it is there, not null and not the empty text. */
export function hasValue(v: unknown): boolean {
  return v !== undefined && v !== null && v !== ''
}

export function shownText(field: SchemaField, values: Values): string {
  const v = values[field.key]
  if (v !== undefined && v !== null) return String(v)
  if (field.default !== undefined && field.default !== null) return String(field.default)
  return ''
}

export function shownNumber(field: SchemaField, values: Values): number | '' {
  const v = values[field.key]
  if (typeof v === 'number') return v
  if (typeof v === 'string' && v !== '') return Number(v)
  if (typeof field.default === 'number') return field.default
  return ''
}

export function shownBool(field: SchemaField, values: Values): boolean {
  const v = values[field.key]
  if (typeof v === 'boolean') return v
  if (typeof field.default === 'boolean') return field.default
  return false
}

export function placeholder(field: SchemaField): string | undefined {
  const d = field.default !== undefined && field.default !== null ? String(field.default) : undefined
  if (field.kind.type === 'dir_path') return d ?? '/pfad/zum/verzeichnis'
  if (field.kind.type === 'text' || field.kind.type === 'number') return d
  return undefined
}

/** The complete new map after an edit; an emptied number field removes its key. */
export function applyEdit(values: Values, field: SchemaField, input: string | boolean): Values {
  const next = { ...values }
  if (field.kind.type === 'bool') next[field.key] = input === true
  else if (field.kind.type === 'number') {
    if (input === '') delete next[field.key]
    else next[field.key] = Number(input)
  } else next[field.key] = String(input)
  return next
}

/** Writes the defaults of fields whose key is missing or null; null when nothing was written. */
export function fillDefaults(fields: readonly SchemaField[], values: Values): Values | null {
  let next: Values | null = null
  for (const f of fields) {
    if (f.default === undefined || f.default === null) continue
    if (values[f.key] !== undefined && values[f.key] !== null) continue
    next = next ?? { ...values }
    next[f.key] = f.default
  }
  return next
}

export function fieldError(field: SchemaField, values: Values): string | null {
  const v = values[field.key]
  const hasDefault = field.default !== undefined && field.default !== null
  if (!hasValue(v)) return field.required && !hasDefault ? 'Pflichtfeld' : null
  const kind = field.kind
  if (kind.type === 'number') {
    const n = typeof v === 'string' ? Number(v) : v
    if (typeof n !== 'number' || Number.isNaN(n)) return 'Bitte eine Zahl eingeben'
    if (n < kind.min || n > kind.max) return `Bereich: ${kind.min} – ${kind.max}`
  }
  if (kind.type === 'select' && !kind.options.includes(String(v))) return 'Ungültige Auswahl'
  return null
}

export function formErrors(fields: readonly SchemaField[], values: Values): Record<string, string> {
  const out: Record<string, string> = {}
  for (const f of fields) {
    const e = fieldError(f, values)
    if (e !== null) out[f.key] = e
  }
  return out
}

/** Six characters that keep the element ids of two forms apart. */
export function formIdPrefix(): string {
  return Math.random().toString(36).slice(2, 8).padEnd(6, '0')
}
