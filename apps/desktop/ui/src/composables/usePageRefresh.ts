import { onMounted, onUnmounted } from 'vue'
import { startVisibleInterval } from './visibleInterval'

// A page's own periodic reload, only while the page is shown: an optional first step (awaited),
// one load (awaited), then one load every interval while the window is visible (see
// visibleInterval). A tick that finds the previous load still waiting for its answer is skipped, so
// a slow core never piles up calls. `reload()` runs at once (after an action), whatever the timer
// does.
export function usePageRefresh(load: () => Promise<void>, intervalMs: number, first?: () => Promise<void>) {
  let stopTimer: (() => void) | null = null
  let shown = true
  let inFlight: Promise<void> | null = null

  // The load of this beat, or the one still waiting for its answer.
  function tick(): Promise<void> {
    inFlight ??= load().finally(() => {
      inFlight = null
    })
    return inFlight
  }

  onMounted(async () => {
    if (first) await first()
    if (!shown) return
    await tick()
    if (!shown) return
    stopTimer = startVisibleInterval(tick, intervalMs)
  })

  onUnmounted(() => {
    shown = false
    stopTimer?.()
    stopTimer = null
  })

  return { reload: load }
}
