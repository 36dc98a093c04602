import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref, type PropType } from 'vue'
import { mount } from '@vue/test-utils'
import RelativeTime from '../../src/components/RelativeTime.vue'
import { secondsUntilChange } from '../../src/composables/useRelativeTime'
import { startVisibleInterval } from '../../src/composables/visibleInterval'
import { relativeFromNow } from '../../src/time'
import { settle } from '../support/fixtureTransport'
import { setVisibility } from '../support/visibility'

const T0 = 1_700_000_000

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(T0 * 1000)
})
afterEach(() => {
  vi.useRealTimers()
  setVisibility('visible')
})

describe('secondsUntilChange', () => {
  // Each age, and the wait after which the text first differs.
  it.each([0, 4, 5, 30, 59, 60, 61, 119, 3599, 3600, 3661, 86399, 86400, 90000])('age %i s', (age) => {
    const wait = secondsUntilChange(T0 - age, T0)
    const text = relativeFromNow(T0 - age, T0)
    expect(relativeFromNow(T0 - age, T0 + wait)).not.toBe(text)
    expect(relativeFromNow(T0 - age, T0 + wait - 1)).toBe(text)
  })
})

describe('RelativeTime', () => {
  const Label = defineComponent({
    props: { ts: { type: Number as PropType<number | null>, default: null } },
    setup: (props) => () => h('p', [h(RelativeTime, { ts: props.ts, empty: 'noch keine Daten' })]),
  })

  it('advances by itself, in minutes once a minute, and follows a new time at once', async () => {
    const view = mount(Label, { props: { ts: T0 - 90 } })
    expect(view.text()).toBe('vor 1 Minute')
    await vi.advanceTimersByTimeAsync(29_000)
    expect(view.text()).toBe('vor 1 Minute')
    await vi.advanceTimersByTimeAsync(1_000)
    expect(view.text()).toBe('vor 2 Minuten')
    // Only the due change wakes the page: nothing runs in between.
    expect(vi.getTimerCount()).toBe(1)

    await view.setProps({ ts: Math.floor(Date.now() / 1000) - 10 })
    expect(view.text()).toBe('vor 10 Sekunden')
    await vi.advanceTimersByTimeAsync(3_000)
    expect(view.text()).toBe('vor 13 Sekunden')

    await view.setProps({ ts: null })
    expect(view.text()).toBe('noch keine Daten')
    expect(vi.getTimerCount()).toBe(0)
    view.unmount()
  })

  it("steps texts in seconds with the polls' beat, without a timer of its own", async () => {
    let polls = 0
    const stopPolls = startVisibleInterval(() => polls++, 3000)
    await vi.advanceTimersByTimeAsync(1_000)
    const view = mount(Label, { props: { ts: T0 - 2 } })
    expect(view.text()).toBe('gerade eben')
    expect(vi.getTimerCount()).toBe(1)
    // The beat comes 3 s after the polls began, 2 s after the label was shown.
    await vi.advanceTimersByTimeAsync(2_000)
    expect(polls).toBe(1)
    expect(view.text()).toBe('vor 5 Sekunden')
    await vi.advanceTimersByTimeAsync(54_000)
    expect(view.text()).toBe('vor 59 Sekunden')
    // In minutes the clock wakes on its own again, once a minute.
    await vi.advanceTimersByTimeAsync(3_000)
    expect(view.text()).toBe('vor 1 Minute')
    expect(vi.getTimerCount()).toBe(2)
    view.unmount()
    stopPolls()
    expect(vi.getTimerCount()).toBe(0)
  })

  it("steps with the answers of the beat's polls, and at the next beat when one never answers", async () => {
    let answer: () => void = () => {}
    const stopPolls = startVisibleInterval(() => new Promise<void>((r) => (answer = r)), 3000)
    const view = mount(Label, { props: { ts: T0 - 10 } })
    expect(view.text()).toBe('vor 10 Sekunden')
    await vi.advanceTimersByTimeAsync(3_000)
    // The beat has come; its poll has not answered yet, so the clock waits with it.
    expect(view.text()).toBe('vor 10 Sekunden')
    answer()
    await settle()
    expect(view.text()).toBe('vor 13 Sekunden')
    // This beat's poll never answers: the next beat steps the clock all the same.
    await vi.advanceTimersByTimeAsync(3_000)
    expect(view.text()).toBe('vor 13 Sekunden')
    await vi.advanceTimersByTimeAsync(3_000)
    expect(view.text()).toBe('vor 19 Sekunden')
    view.unmount()
    stopPolls()
  })

  it('rests while the page is hidden or nothing is shown, and is current when shown again', async () => {
    const shown = ref(true)
    const view = mount(defineComponent({ setup: () => () => (shown.value ? h(Label, { ts: T0 - 70 }) : h('p')) }))
    expect(view.text()).toBe('vor 1 Minute')
    setVisibility('hidden')
    expect(vi.getTimerCount()).toBe(0)
    await vi.advanceTimersByTimeAsync(3600_000)
    setVisibility('visible')
    await nextTick()
    expect(view.text()).toBe('vor 1 Stunde')

    shown.value = false
    await nextTick()
    expect(vi.getTimerCount()).toBe(0)
  })
})
