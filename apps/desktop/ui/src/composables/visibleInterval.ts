// The one repeating timer behind every poll of the page (the shared statuses and each page's own
// lists and counters). It rests while nobody can see the page: the window closed to the tray or
// minimised, or its view otherwise not shown, all of which the web view reports as
// document.visibilityState "hidden". A poll that nobody sees only costs the core work. When the page
// is shown again, the tick runs once at once, so that what staff see is current, and then at its
// usual interval again.

export function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden'
}

/** Calls `tick` every `intervalMs` while the page is visible; returns the function that stops it. */
export function startVisibleInterval(tick: () => void, intervalMs: number): () => void {
  let timer: ReturnType<typeof setInterval> | null = null

  function arm() {
    if (timer === null) timer = setInterval(tick, intervalMs)
  }

  function rest() {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  function onVisibilityChange() {
    if (pageHidden()) {
      rest()
    } else if (timer === null) {
      tick()
      arm()
    }
  }

  document.addEventListener('visibilitychange', onVisibilityChange)
  if (!pageHidden()) arm()

  return () => {
    rest()
    document.removeEventListener('visibilitychange', onVisibilityChange)
  }
}
