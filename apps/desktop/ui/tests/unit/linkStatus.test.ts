import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { ensureLoaded, linkStatusConsumers, useLinkStatus } from '../../src/composables/useLinkStatus'
import { useUpdateStatus } from '../../src/composables/useUpdateStatus'
import { installFixtures } from '../support/fixtureTransport'
import { linkPaired, updateIdle } from '../support/records'

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('link status and update status', () => {
  it('a link status that always fails: ensureLoaded answers empty and starts no timer', async () => {
    const core = installFixtures({ get_link_status: { err: 'kaputt' } })
    await expect(ensureLoaded()).resolves.toBeNull()
    await vi.advanceTimersByTimeAsync(30000)
    expect(core.count('get_link_status')).toBe(1)
    expect(linkStatusConsumers()).toBe(0)
  })

  it('ensureLoaded loads only while nothing is loaded', async () => {
    const core = installFixtures({ get_link_status: { ok: linkPaired() } })
    expect((await ensureLoaded())?.paired).toBe(true)
    expect((await ensureLoaded())?.paired).toBe(true)
    expect(core.count('get_link_status')).toBe(1)
  })

  it('refresh the link status every 3000 ms and the update status every 60000 ms', async () => {
    const core = installFixtures({ get_link_status: { ok: linkPaired() }, get_update_status: { ok: updateIdle } })
    const app = mount(
      defineComponent({
        setup() {
          useLinkStatus()
          useUpdateStatus()
          return () => h('div')
        },
      }),
    )
    await vi.advanceTimersByTimeAsync(60000)
    expect(core.count('get_link_status')).toBe(1 + 20)
    expect(core.count('get_update_status')).toBe(1 + 1)
    app.unmount()
  })
})
