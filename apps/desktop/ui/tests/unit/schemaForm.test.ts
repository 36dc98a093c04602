import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import type { SchemaField } from '../../src/api'
import SchemaForm from '../../src/components/SchemaForm.vue'
import { applyEdit, fieldError, fillDefaults, placeholder, shownBool, shownNumber, shownText } from '../../src/components/schemaForm'

const text = (over: Partial<SchemaField> = {}): SchemaField => ({
  key: 't',
  label: 'T',
  required: false,
  default: null,
  kind: { type: 'text' },
  ...over,
})
const num = (over: Partial<SchemaField> = {}): SchemaField => ({
  key: 'n',
  label: 'N',
  required: false,
  default: null,
  kind: { type: 'number', min: 1, max: 480 },
  ...over,
})
const select: SchemaField = {
  key: 's',
  label: 'S',
  required: true,
  default: 'cp437',
  kind: { type: 'select', options: ['cp437', 'latin1'] },
}
const bool: SchemaField = { key: 'b', label: 'B', required: false, default: true, kind: { type: 'bool' } }
const dir: SchemaField = { key: 'd', label: 'D', required: true, default: null, kind: { type: 'dir_path', must_be_writable: true } }

describe('validation', () => {
  it.each([
    ['required without default and value', text({ required: true }), {}, 'Pflichtfeld'],
    ['required without default, empty text', text({ required: true }), { t: '' }, 'Pflichtfeld'],
    ['required with a default never', text({ required: true, default: 'x' }), { t: '' }, null],
    ['optional empty', num(), {}, null],
    ['number below its range', num(), { n: 0 }, 'Bereich: 1 – 480'],
    ['number as text in range', num(), { n: '30' }, null],
    ['number text that is none', num(), { n: 'abc' }, 'Bitte eine Zahl eingeben'],
    ['select outside its options', select, { s: 'latin9' }, 'Ungültige Auswahl'],
    ['select inside', select, { s: 'latin1' }, null],
    ['bool has no check', bool, { b: false }, null],
  ])('%s', (_n, field, values, want) => {
    expect(fieldError(field, values)).toBe(want)
  })
})

describe('shown values and edits', () => {
  it('falls back to the default and the placeholders', () => {
    expect([shownText(text({ default: 'x' }), {}), shownText(text(), { t: 5 }), shownText(text(), {})]).toEqual(['x', '5', ''])
    expect([shownNumber(num(), { n: '12' }), shownNumber(num({ default: 30 }), {}), shownNumber(num(), { n: '' })]).toEqual([12, 30, ''])
    expect([shownBool(bool, {}), shownBool(bool, { b: false }), shownBool({ ...bool, default: null }, {})]).toEqual([true, false, false])
    expect([placeholder(dir), placeholder(text({ default: 'x' })), placeholder(select)]).toEqual(['/pfad/zum/verzeichnis', 'x', undefined])
  })

  it('an emptied number removes its key, texts keep the empty text', () => {
    expect(applyEdit({ n: 5, t: 'a' }, num(), '')).toEqual({ t: 'a' })
    expect(applyEdit({}, num(), '42')).toEqual({ n: 42 })
    expect(applyEdit({ t: 'a' }, text(), '')).toEqual({ t: '' })
    expect(applyEdit({}, bool, false)).toEqual({ b: false })
  })

  it('defaults fill missing or null keys only', () => {
    expect(fillDefaults([select, bool, num()], { s: null })).toEqual({ s: 'cp437', b: true })
    expect(fillDefaults([select], { s: 'latin1' })).toBeNull()
  })
})

describe('SchemaForm', () => {
  it('writes the defaults once when first shown and reports validity as it changes', async () => {
    const wrapper = mount(SchemaForm, { props: { schema: { fields: [dir, select, bool] }, values: {} } })
    await nextTick()
    const updates = wrapper.emitted('update:values') as unknown[][]
    expect(updates).toEqual([[{ s: 'cp437', b: true }]])
    await wrapper.setProps({ values: updates[0][0] as Record<string, unknown> })
    expect(wrapper.emitted('validity')?.at(-1)).toEqual([false])
    expect(wrapper.find('.field-error').text()).toBe('Pflichtfeld')
    await wrapper.find(`input[id$="-d"]`).setValue('/srv/gdt')
    const next = (wrapper.emitted('update:values') as unknown[][]).at(-1)![0] as Record<string, unknown>
    expect(next).toEqual({ s: 'cp437', b: true, d: '/srv/gdt' })
    await wrapper.setProps({ values: next })
    expect(wrapper.emitted('validity')?.at(-1)).toEqual([true])
    expect(wrapper.find('.required').attributes('title')).toBe('Pflichtfeld')
  })

  it('keeps the ids of two forms apart', () => {
    const a = mount(SchemaForm, { props: { schema: { fields: [dir] }, values: {} } })
    const b = mount(SchemaForm, { props: { schema: { fields: [dir] }, values: {} } })
    const id = (w: typeof a) => w.find('input').attributes('id')!
    expect(id(a)).toMatch(/^[a-z0-9]{6}-d$/)
    expect(id(a)).not.toBe(id(b))
  })
})
