import { computed, onMounted, onUnmounted, shallowRef, watch, type ComputedRef } from 'vue'
import { relativeFromNow } from '../time'
import { afterEveryBeat, pageHidden } from './visibleInterval'

// Relative ages ("vor 5 Minuten") advance by themselves, also while the poll answers they come from
// stay the same and so render nothing. One clock serves every age shown on the page: it wakes only
// when the text of the earliest shown age is due to change, and rests while no age is shown or the
// page is hidden. An age in minutes thus wakes the page once a minute, one in hours once an hour.
// Texts in seconds step with the page's 3-second beat, the very timer that already wakes the page for
// its polls, together with the polls' answers (see visibleInterval), so that the clock neither wakes
// the page on its own for them nor renders apart from the answers.

/** The polls' pace (their beat): a text in seconds advances in steps of this many seconds. */
export const RELATIVE_MIN_STEP_S = 3

const nowSecs = () => Math.floor(Date.now() / 1000)

/** Seconds from `now` until `relativeFromNow(ts, now)` reads differently. */
export function secondsUntilChange(ts: number, now: number): number {
  const age = Math.max(0, now - ts)
  if (age < 5) return 5 - age
  if (age < 60) return 1
  if (age < 3600) return 60 - (age % 60)
  if (age < 86400) return 3600 - (age % 3600)
  return 86400 - (age % 86400)
}

const now = shallowRef(nowSecs())
const shown = new Set<() => number | null | undefined>()
let timer: ReturnType<typeof setTimeout> | null = null
let leaveBeat: (() => void) | null = null

function rest() {
  if (timer !== null) clearTimeout(timer)
  timer = null
  leaveBeat?.()
  leaveBeat = null
}

function step() {
  const at = nowSecs()
  if (now.value !== at) now.value = at
}

function schedule() {
  if (timer !== null) clearTimeout(timer)
  timer = null
  if (shown.size === 0 || pageHidden()) {
    rest()
    return
  }
  step()
  const at = now.value
  let wait = Infinity
  let youngest = Infinity
  for (const ts of shown) {
    const t = ts()
    if (t === null || t === undefined) continue
    wait = Math.min(wait, secondsUntilChange(t, at))
    youngest = Math.min(youngest, at - t)
  }
  if (youngest < 60) {
    // A text in seconds ("gerade eben" too): the beat steps the clock, and once the youngest age has
    // moved on to minutes the clock plans its own wake again.
    if (leaveBeat === null) leaveBeat = afterEveryBeat(onBeat, RELATIVE_MIN_STEP_S * 1000)
    return
  }
  leaveBeat?.()
  leaveBeat = null
  // A text in minutes or more changes on a whole second: the clock wakes then.
  if (wait !== Infinity) timer = setTimeout(schedule, (at + wait) * 1000 - Date.now())
}

function onBeat() {
  schedule()
}

function onVisibilityChange() {
  schedule()
}

/**
 * The relative age of the time `ts` gives (Unix seconds), or `empty` when it gives none, kept
 * current while the calling component is mounted.
 */
export function useRelativeTime(ts: () => number | null | undefined, empty: string): ComputedRef<string> {
  // Between two wakes the clock may be behind by as much as the longest wait: a new age is first
  // measured against the current second.
  const at = nowSecs()
  if (now.value !== at) now.value = at
  onMounted(() => {
    if (shown.size === 0) document.addEventListener('visibilitychange', onVisibilityChange)
    shown.add(ts)
    schedule()
  })
  onUnmounted(() => {
    shown.delete(ts)
    if (shown.size === 0) {
      document.removeEventListener('visibilitychange', onVisibilityChange)
      rest()
    }
  })
  // A new time (the next answer) is measured against the current second, and may change when the
  // clock has to wake.
  watch(ts, () => {
    if (shown.has(ts)) schedule()
  })
  return computed(() => {
    const t = ts()
    return t === null || t === undefined ? empty : relativeFromNow(t, now.value)
  })
}
