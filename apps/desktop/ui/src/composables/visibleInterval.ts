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
//
// What only follows the beat (the relative ages' clock) runs once the beat's polls have answered,
// with their answers, so that the page renders once per beat rather than once for the clock and
// again for the answers. Should a poll not have answered by the next beat, it runs then.

export function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden'
}

/** A poll's tick; the promise it may give settles with the poll's answer. */
type Tick = () => unknown

interface Beat {
  timer: ReturnType<typeof setInterval> | null
  ticks: Set<Tick>
  after: Set<Tick>
  /** The after-steps of the latest beat have not run yet. */
  due: boolean
  round: number
}

const beats = new Map<number, Beat>()
let listening = false

function isThenable(value: unknown): value is PromiseLike<unknown> {
  return typeof value === 'object' && value !== null && typeof (value as { then?: unknown }).then === 'function'
}

function finish(beat: Beat) {
  beat.due = false
  for (const step of [...beat.after]) if (beat.after.has(step)) step()
}

function runAll(beat: Beat) {
  if (beat.due) finish(beat)
  // A tick may stop itself (or another) while the beat runs: walk a copy.
  const answers: PromiseLike<unknown>[] = []
  for (const tick of [...beat.ticks]) {
    if (!beat.ticks.has(tick)) continue
    const answer = tick()
    if (isThenable(answer)) answers.push(answer)
  }
  if (beat.after.size === 0) return
  beat.due = true
  const round = ++beat.round
  if (answers.length === 0) {
    finish(beat)
    return
  }
  void Promise.allSettled(answers).then(() => {
    if (beat.round === round && beat.due) finish(beat)
  })
}

function arm(intervalMs: number, beat: Beat) {
  if (beat.timer === null && beat.ticks.size + beat.after.size > 0 && !pageHidden()) {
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

function join(intervalMs: number, kind: 'ticks' | 'after', entry: Tick): () => void {
  let beat = beats.get(intervalMs)
  if (!beat) {
    beat = { timer: null, ticks: new Set(), after: new Set(), due: false, round: 0 }
    beats.set(intervalMs, beat)
  }
  beat[kind].add(entry)
  if (!listening) {
    document.addEventListener('visibilitychange', onVisibilityChange)
    listening = true
  }
  arm(intervalMs, beat)

  const own = beat
  return () => {
    own[kind].delete(entry)
    if (own.ticks.size + own.after.size === 0) {
      rest(own)
      beats.delete(intervalMs)
    }
    if (beats.size === 0 && listening) {
      document.removeEventListener('visibilitychange', onVisibilityChange)
      listening = false
    }
  }
}

/**
 * Calls `tick` every `intervalMs` while the page is visible; returns the function that stops it.
 * A tick that starts a request gives its promise, which the beat's after-steps wait for.
 */
export function startVisibleInterval(tick: () => unknown, intervalMs: number): () => void {
  // Each registration is its own entry, also when the same function is registered twice.
  return join(intervalMs, 'ticks', () => tick())
}

/**
 * Calls `step` once every beat of `intervalMs` while the page is visible, after the answers of the
 * beat's ticks (at the latest with the next beat); returns the function that stops it.
 */
export function afterEveryBeat(step: () => void, intervalMs: number): () => void {
  return join(intervalMs, 'after', () => step())
}
