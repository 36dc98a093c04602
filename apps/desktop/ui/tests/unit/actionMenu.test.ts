import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import ActionMenu from '../../src/components/ActionMenu.vue'
import { settle } from '../support/fixtureTransport'

const options = [
  { key: 'discard', label: 'Verwerfen', destructive: true },
  { key: 'detail', label: 'Details' },
  { key: 'retry', label: 'Erneut senden', tone: 'ok' as const, title: 'Noch einmal' },
]

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

async function openMenu(opts = options) {
  wrapper = mount(ActionMenu, { props: { options: opts }, attachTo: document.body })
  await wrapper.find('.menu-trigger').trigger('click')
  await settle()
  await nextTick()
  return wrapper
}
const menuEl = () => document.querySelector<HTMLElement>('[role="menu"]')
const entries = () => [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')]
const key = async (k: string) => {
  menuEl()!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }))
  await nextTick()
}

describe('ActionMenu', () => {
  it('without options renders no trigger', () => {
    wrapper = mount(ActionMenu, { props: { options: [] } })
    expect(wrapper.find('button').exists()).toBe(false)
  })

  it('opens with its entries ordered, a separator before the destructive ones, focus on the menu', async () => {
    const w = await openMenu()
    const trigger = w.find('.menu-trigger')
    expect(trigger.attributes('aria-haspopup')).toBe('menu')
    expect(trigger.attributes('aria-expanded')).toBe('true')
    expect(trigger.attributes('aria-label')).toBe('Aktionen')
    expect(entries().map((e) => e.textContent?.trim())).toEqual(['Details', 'Erneut senden', 'Verwerfen'])
    expect(document.querySelectorAll('.menu-separator')).toHaveLength(1)
    expect(menuEl()!.children[2].className).toBe('menu-separator')
    expect(entries()[1].title).toBe('Noch einmal')
    expect(entries()[1].classList.contains('menu-tone-ok')).toBe(true)
    expect(entries()[2].classList.contains('menu-destructive')).toBe(true)
    expect(document.activeElement).toBe(menuEl())
    expect(w.emitted('open')).toHaveLength(1)
  })

  it('shows no separator with only non-destructive entries', async () => {
    await openMenu(options.filter((o) => !o.destructive))
    expect(document.querySelector('.menu-separator')).toBeNull()
  })

  it('keys move the active entry with the focus; Enter selects after closing', async () => {
    const w = await openMenu()
    await key('ArrowUp')
    expect(document.activeElement).toBe(entries()[2])
    await key('ArrowDown')
    expect(document.activeElement).toBe(entries()[0])
    await key('End')
    await key('Home')
    await key('ArrowDown')
    expect(document.activeElement).toBe(entries()[1])
    await key('Enter')
    expect(menuEl()).toBeNull()
    expect(w.emitted('close')).toHaveLength(1)
    expect(w.emitted('select')).toEqual([['retry']])
  })

  it('Space with no active entry selects nothing', async () => {
    const w = await openMenu()
    await key(' ')
    expect(menuEl()).not.toBeNull()
    expect(w.emitted('select')).toBeUndefined()
  })

  it('Escape closes and gives the focus back to the trigger', async () => {
    const w = await openMenu()
    await key('Escape')
    expect(menuEl()).toBeNull()
    expect(document.activeElement).toBe(w.find('.menu-trigger').element)
  })

  /** Puts the trigger somewhere else on the screen, as a scroll or a re-rendered page does. */
  const moveTrigger = (w: VueWrapper, top: number) => {
    const el = w.find('.menu-trigger').element
    el.getBoundingClientRect = () => DOMRect.fromRect({ x: 300, y: top, width: 30, height: 24 })
  }

  it.each([
    ['a press outside', () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
    [
      'a scroll that carries the trigger away',
      (w: VueWrapper) => {
        moveTrigger(w, 120)
        document.dispatchEvent(new Event('scroll'))
      },
    ],
    ['a resize of the window', () => window.dispatchEvent(new Event('resize'))],
  ])('%s closes it', async (_name, act) => {
    const w = await openMenu()
    act(w)
    await nextTick()
    expect(menuEl()).toBeNull()
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('a scroll that leaves the trigger in place keeps it open; a re-render that moves the trigger takes the menu along', async () => {
    const w = await openMenu()
    document.dispatchEvent(new Event('scroll'))
    await nextTick()
    expect(menuEl()).not.toBeNull()

    moveTrigger(w, 200)
    document.body.appendChild(document.createElement('p')) // the page re-renders under the menu
    await settle()
    expect(menuEl()!.style.top).toBe('228px') // 4 px below the trigger's new bottom
    document.dispatchEvent(new Event('scroll')) // the scroll that came with it
    await nextTick()
    expect(menuEl()).not.toBeNull()
    expect(w.emitted('close')).toBeUndefined()
  })

  it('a press inside the menu keeps it open; the trigger toggles it', async () => {
    const w = await openMenu()
    entries()[0].dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await nextTick()
    expect(menuEl()).not.toBeNull()
    await w.find('.menu-trigger').trigger('click')
    expect(menuEl()).toBeNull()
  })

  it('a click on an entry selects it', async () => {
    const w = await openMenu()
    entries()[2].click()
    await nextTick()
    expect(w.emitted('select')).toEqual([['discard']])
  })
})
