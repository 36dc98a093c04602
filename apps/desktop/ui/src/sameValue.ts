import type { Ref, ShallowRef } from 'vue'

// Poll answers arrive as fresh objects every few seconds, nearly always equal to the last ones.
// Assigning an equal answer would still make every component that shows it render again (and the
// web view lay out and paint again) for nothing; an answer that equals the shown value is dropped.

/** Whether two JSON-shaped values (records, lists, texts, numbers, null) are equal member by member. */
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  if (Array.isArray(a) !== Array.isArray(b)) return false
  if (Array.isArray(a)) {
    const list = b as unknown[]
    return a.length === list.length && a.every((item, i) => sameValue(item, list[i]))
  }
  const left = a as Record<string, unknown>
  const right = b as Record<string, unknown>
  const keys = Object.keys(left)
  if (keys.length !== Object.keys(right).length) return false
  return keys.every((k) => Object.prototype.hasOwnProperty.call(right, k) && sameValue(left[k], right[k]))
}

/** Puts `next` into `target` unless it equals what `target` holds. */
export function assignIfChanged<T>(target: Ref<T> | ShallowRef<T>, next: T): void {
  if (!sameValue(target.value, next)) target.value = next
}
