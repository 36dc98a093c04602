import { describe, expect, it } from 'vitest'
import { useConfirm } from '../../src/composables/useConfirm'

// A promise the test settles by hand, so the busy state can be seen while an action runs.
function gate() {
  let open!: () => void
  const done = new Promise<void>((ok) => (open = ok))
  return { done, open }
}

describe('confirmation', () => {
  it('is busy while the action runs on the asked target, and closes after it', async () => {
    const seen: string[] = []
    const g = gate()
    const c = useConfirm<string>(async (t) => {
      seen.push(t)
      await g.done
    })
    c.ask('d-1')
    const running = c.confirm()
    expect(c.busy.value).toBe(true)
    expect(c.target.value).toBe('d-1')
    g.open()
    await running
    expect(seen).toEqual(['d-1'])
    expect(c.busy.value).toBe(false)
    expect(c.target.value).toBeNull()
  })

  it('an action that answers false keeps the dialog open for another try', async () => {
    const c = useConfirm<string>(async () => false)
    c.ask('r-1')
    await c.confirm()
    expect(c.target.value).toBe('r-1')
    expect(c.busy.value).toBe(false)
  })

  it('without a target nothing runs; cancelling closes and clears what the page showed', async () => {
    let runs = 0
    let cleared = 0
    const c = useConfirm<string>(
      async () => {
        runs += 1
      },
      () => {
        cleared += 1
      },
    )
    await c.confirm()
    expect(runs).toBe(0)
    c.ask('a-1')
    c.cancel()
    expect(c.target.value).toBeNull()
    expect(cleared).toBe(1)
  })

  it('an action that throws leaves the dialog open and not busy', async () => {
    const c = useConfirm<string>(async () => {
      throw new Error('kaputt')
    })
    c.ask('x')
    await expect(c.confirm()).rejects.toThrow('kaputt')
    expect(c.busy.value).toBe(false)
    expect(c.target.value).toBe('x')
  })
})
