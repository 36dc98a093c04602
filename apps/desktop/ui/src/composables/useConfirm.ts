import { ref, shallowRef, type Ref, type ShallowRef } from 'vue'

export interface Confirmation<T> {
  // Set while the dialog asks about it.
  target: ShallowRef<T | null>
  // True while the confirmed action runs; the dialog's confirm button is disabled meanwhile.
  busy: Ref<boolean>
  ask(target: T): void
  confirm(): Promise<void>
  cancel(): void
}

// A question about one target at a time, answered in a confirmation dialog. The action reports its
// own failure; it returns false to keep the dialog open, so that the failure shows inside it, and
// otherwise the dialog closes once the action has ended. `cancelled` clears what the page showed in
// the dialog.
export function useConfirm<T>(action: (target: T) => Promise<boolean | void>, cancelled?: () => void): Confirmation<T> {
  const target = shallowRef<T | null>(null)
  const busy = ref(false)

  function ask(t: T) {
    target.value = t
  }

  async function confirm() {
    const t = target.value
    if (t === null) return
    busy.value = true
    let close: boolean | void = true
    try {
      close = await action(t)
    } finally {
      busy.value = false
    }
    if (close !== false) target.value = null
  }

  function cancel() {
    target.value = null
    cancelled?.()
  }

  return { target, busy, ask, confirm, cancel }
}
