import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { enableAutoUnmount, mount } from '@vue/test-utils'
import { createSharedPoller } from '../../src/composables/sharedPoller'
import { usePageRefresh } from '../../src/composables/usePageRefresh'
import { settle } from '../support/fixtureTransport'
import { setVisibility } from '../support/visibility'

beforeEach(() => {
  vi.useFakeTimers()
})
// Polls of one interval share a timer across the page: a consumer left mounted by one test would
// keep the timer of that test's clock for the next.
enableAutoUnmount(afterEach)
afterEach(() => {
  vi.useRealTimers()
  setVisibility('visible')
})

/** A loader whose calls are answered by the test, one by one. */
function manualLoader() {
  const pending: { resolve: (v: number) => void; reject: (e: unknown) => void }[] = []
  const load = vi.fn(() => new Promise<number>((resolve, reject) => pending.push({ resolve, reject })))
  return { load, pending }
}

function consumer(use: () => void) {
  return defineComponent({ setup: () => (use(), () => h('div')) })
}

describe('shared poller', () => {
  it('counts consumers: refresh at the first, timer until the last one leaves, restart afresh', async () => {
    const load = vi.fn(() => Promise.resolve(1))
    const poller = createSharedPoller(load, 3000)
    const C = consumer(poller.use)

    const a = mount(C)
    expect(load).toHaveBeenCalledTimes(1) // at once on the first consumer
    const b = mount(C)
    expect(load).toHaveBeenCalledTimes(1) // a second consumer shares the timer
    await vi.advanceTimersByTimeAsync(3000)
    expect(load).toHaveBeenCalledTimes(2)

    a.unmount()
    await vi.advanceTimersByTimeAsync(3000)
    expect(load).toHaveBeenCalledTimes(3) // one consumer left: still running

    b.unmount()
    expect(poller.consumers()).toBe(0)
    await vi.advanceTimersByTimeAsync(30000)
    expect(load).toHaveBeenCalledTimes(3) // stopped
    expect(poller.value.value).toBe(1) // the value stays

    mount(C)
    expect(load).toHaveBeenCalledTimes(4) // the next consumer refreshes at once again
  })

  it('a hanging request is never stacked: ticks are skipped until it answers', async () => {
    const { load, pending } = manualLoader()
    const poller = createSharedPoller(load, 3000)
    mount(consumer(poller.use))
    await vi.advanceTimersByTimeAsync(30000)
    expect(load).toHaveBeenCalledTimes(1)

    pending[0].resolve(7)
    await settle()
    expect(poller.value.value).toBe(7)
    await vi.advanceTimersByTimeAsync(3000)
    expect(load).toHaveBeenCalledTimes(2)
  })

  it('a failing request keeps the last value and the timer keeps asking', async () => {
    const load = vi.fn<() => Promise<number>>().mockResolvedValueOnce(5).mockRejectedValue('Fehler')
    const poller = createSharedPoller(load, 3000)
    mount(consumer(poller.use))
    await settle()
    await vi.advanceTimersByTimeAsync(9000)
    expect(load).toHaveBeenCalledTimes(4)
    expect(poller.value.value).toBe(5)
  })

  it('an explicit refresh during a pending request queues exactly one follow-up', async () => {
    const { load, pending } = manualLoader()
    const poller = createSharedPoller(load, 3000)
    mount(consumer(poller.use))
    const r1 = poller.refresh()
    const r2 = poller.refresh()
    expect(load).toHaveBeenCalledTimes(1)

    pending[0].resolve(1) // the older answer
    await settle()
    expect(load).toHaveBeenCalledTimes(2) // the follow-up starts only now
    pending[1].resolve(2)
    await Promise.all([r1, r2])
    expect(poller.value.value).toBe(2)
  })

  it('a page that is left stops its own timer', async () => {
    const load = vi.fn(() => Promise.resolve(1))
    const poller = createSharedPoller(load, 5000)
    const page = mount(consumer(poller.use))
    await vi.advanceTimersByTimeAsync(5000)
    page.unmount()
    await vi.advanceTimersByTimeAsync(50000)
    expect(load).toHaveBeenCalledTimes(2)
  })
})

describe('polls rest while the page is hidden', () => {
  // Both kinds of poll: the shared statuses and a page's own list.
  it.each([
    ['a shared status', (load: () => Promise<unknown>) => createSharedPoller(load, 3000).use],
    ['a page list', (load: () => Promise<unknown>) => () => void usePageRefresh(async () => void (await load()), 3000)],
  ])('%s: no call while hidden, one at once when shown, then the usual interval', async (_name, make) => {
    const load = vi.fn(() => Promise.resolve(1))
    const page = mount(consumer(make(load)))
    await settle()
    expect(load).toHaveBeenCalledTimes(1)

    setVisibility('hidden')
    await vi.advanceTimersByTimeAsync(60000)
    expect(load).toHaveBeenCalledTimes(1)
    setVisibility('hidden') // a second report of the same state changes nothing
    setVisibility('visible')
    expect(load).toHaveBeenCalledTimes(2)
    setVisibility('visible')
    expect(load).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(2999)
    expect(load).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(1)
    expect(load).toHaveBeenCalledTimes(3)

    // Once the page is left, showing the window again asks nothing.
    page.unmount()
    setVisibility('hidden')
    setVisibility('visible')
    await vi.advanceTimersByTimeAsync(9000)
    expect(load).toHaveBeenCalledTimes(3)
  })

  it('a page opened while hidden loads once and then waits to be shown', async () => {
    setVisibility('hidden')
    const load = vi.fn(() => Promise.resolve(1))
    mount(consumer(() => void usePageRefresh(async () => void (await load()), 5000)))
    await vi.advanceTimersByTimeAsync(60000)
    expect(load).toHaveBeenCalledTimes(1)
    setVisibility('visible')
    expect(load).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(5000)
    expect(load).toHaveBeenCalledTimes(3)
  })
})

describe('an answer equal to the shown one renders nothing', () => {
  it('keeps the held value and its consumers unrendered; a changed answer replaces it', async () => {
    const answers = [
      { engine_running: true, accounts: [{ tenant_id: 't-1', last_daveziz_at: 100 }] },
      { engine_running: true, accounts: [{ tenant_id: 't-1', last_daveziz_at: 100 }] },
      { engine_running: true, accounts: [{ tenant_id: 't-1', last_daveziz_at: 130 }] },
    ]
    let n = 0
    const poller = createSharedPoller(() => Promise.resolve(structuredClone(answers[Math.min(n++, 2)])), 3000)
    let renders = 0
    const Shown = defineComponent({
      setup() {
        poller.use()
        return () => (renders++, h('div', JSON.stringify(poller.value.value)))
      },
    })
    const view = mount(Shown)
    await settle()
    const first = poller.value.value
    const rendered = renders

    await vi.advanceTimersByTimeAsync(3000) // the equal answer
    expect(poller.value.value).toBe(first)
    expect(renders).toBe(rendered)

    await vi.advanceTimersByTimeAsync(3000) // the changed one
    expect(poller.value.value).not.toBe(first)
    expect(renders).toBe(rendered + 1)
    expect(view.text()).toContain('130')
  })
})

describe('polls of one interval', () => {
  it('share one timer, so the page wakes once per beat; hidden, the timer rests for both', async () => {
    const status = vi.fn(() => Promise.resolve(1))
    const counters = vi.fn(() => Promise.resolve())
    const poller = createSharedPoller(status, 3000)
    const armed = vi.spyOn(globalThis, 'setInterval')
    mount(consumer(poller.use))
    await vi.advanceTimersByTimeAsync(1000)
    mount(consumer(() => usePageRefresh(counters, 3000)))
    await settle()
    expect(counters).toHaveBeenCalledTimes(1)
    // The counters join the status's timer: their next load comes with its next beat.
    await vi.advanceTimersByTimeAsync(2000)
    expect(status).toHaveBeenCalledTimes(2)
    expect(counters).toHaveBeenCalledTimes(2)
    expect(armed).toHaveBeenCalledTimes(1)

    setVisibility('hidden')
    await vi.advanceTimersByTimeAsync(30000)
    expect(status).toHaveBeenCalledTimes(2)
    expect(counters).toHaveBeenCalledTimes(2)
    setVisibility('visible')
    await settle()
    expect(status).toHaveBeenCalledTimes(3)
    expect(counters).toHaveBeenCalledTimes(3)
    expect(armed).toHaveBeenCalledTimes(2)
    armed.mockRestore()
  })
})
