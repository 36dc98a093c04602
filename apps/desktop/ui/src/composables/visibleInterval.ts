// The repeating timers behind every poll of the page (the shared statuses and each page's own
// lists and counters). They rest while nobody can see the page: the window closed to the tray or
// minimised, or its view otherwise not shown, all of which the web view reports as
// document.visibilityState "hidden". A poll that nobody sees only costs the core work. When the page
// is shown again, each tick runs once at once, so that what staff see is current, and then at its
// usual interval again.
//
// Polls of the same interval share one timer: the overview's link status and counters (both every
// 3 s) wake the page once per beat instead of twice at unrelated moments. A tick that joins a
// running timer first runs at its next beat, so sooner than one interval after it joined.

export function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden'
}

interface Beat {
  timer: ReturnType<typeof setInterval> | null
  ticks: Set<() => void>
}

const beats = new Map<number, Beat>()
let listening = false

function runAll(beat: Beat) {
  // A tick may stop itself (or another) while the beat runs: walk a copy.
  for (const tick of [...beat.ticks]) if (beat.ticks.has(tick)) tick()
}

function arm(intervalMs: number, beat: Beat) {
  if (beat.timer === null && beat.ticks.size > 0 && !pageHidden()) {
    beat.timer = setInterval(() => runAll(beat), intervalMs)
  }
}

function rest(beat: Beat) {
  if (beat.timer !== null) clearInterval(beat.timer)
  beat.timer = null
}

function onVisibilityChange() {
  for (const [intervalMs, beat] of beats) {
    if (pageHidden()) {
      rest(beat)
    } else if (beat.timer === null) {
      runAll(beat)
      arm(intervalMs, beat)
    }
  }
}

/** Calls `tick` every `intervalMs` while the page is visible; returns the function that stops it. */
export function startVisibleInterval(tick: () => void, intervalMs: number): () => void {
  let beat = beats.get(intervalMs)
  if (!beat) {
    beat = { timer: null, ticks: new Set() }
    beats.set(intervalMs, beat)
  }
  // Each registration is its own entry, also when the same function is registered twice.
  const entry = () => tick()
  beat.ticks.add(entry)
  if (!listening) {
    document.addEventListener('visibilitychange', onVisibilityChange)
    listening = true
  }
  arm(intervalMs, beat)

  const own = beat
  return () => {
    own.ticks.delete(entry)
    if (own.ticks.size === 0) {
      rest(own)
      beats.delete(intervalMs)
    }
    if (beats.size === 0 && listening) {
      document.removeEventListener('visibilitychange', onVisibilityChange)
      listening = false
    }
  }
}
