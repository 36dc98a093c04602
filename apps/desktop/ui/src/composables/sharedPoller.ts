import { onMounted, onUnmounted, shallowRef, type ShallowRef } from 'vue'
import { assignIfChanged } from '../sameValue'
import { startVisibleInterval } from './visibleInterval'

// One shared value refreshed by one repeating timer for the whole page, whoever shows it. The timer
// runs while at least one consumer component is mounted, and rests while the page is hidden (see
// visibleInterval); the first consumer's refresh runs even then, so the page has its value.
//
// A tick never starts a second request while one is still in flight: a command that hangs or
// answers slowly would otherwise pile up calls in the core, one per interval. The tick that finds a
// request pending is skipped; the next tick after the answer asks again. An explicit refresh() that
// finds a request pending (for example right after an approval) must not take that older answer as
// fresh, so it queues exactly one follow-up request that starts when the pending one has answered.
// An answer equal to the value held is not assigned, so that nothing renders again for it.

export interface SharedPoller<T> {
  value: ShallowRef<T | null>
  refresh(): Promise<void>
  /** Registers the calling component as a consumer for its lifetime. */
  use(): void
  /** The number of mounted consumers (for tests and diagnostics). */
  consumers(): number
}

export function createSharedPoller<T>(load: () => Promise<T>, intervalMs: number): SharedPoller<T> {
  const value = shallowRef<T | null>(null)
  let count = 0
  let stopTimer: (() => void) | null = null
  let inFlight: Promise<void> | null = null
  let followUp: Promise<void> | null = null

  function run(): Promise<void> {
    inFlight = load()
      .then(
        (v) => {
          assignIfChanged(value, v)
        },
        () => {
          // A failed refresh keeps the last value; the next tick tries again.
        },
      )
      .finally(() => {
        inFlight = null
      })
    return inFlight
  }

  // The request of this beat, or the one still in flight; its promise lets the beat know the answer.
  function tick(): Promise<void> {
    return inFlight ?? run()
  }

  function refresh(): Promise<void> {
    if (!inFlight) return run()
    if (!followUp) {
      followUp = inFlight.then(() => {
        followUp = null
        return inFlight ?? run()
      })
    }
    return followUp
  }

  function acquire() {
    count += 1
    if (count === 1) {
      void tick()
      stopTimer = startVisibleInterval(tick, intervalMs)
    }
  }

  function release() {
    count -= 1
    if (count === 0 && stopTimer !== null) {
      stopTimer()
      stopTimer = null
    }
  }

  return {
    value,
    refresh,
    use() {
      onMounted(acquire)
      onUnmounted(release)
    },
    consumers: () => count,
  }
}
