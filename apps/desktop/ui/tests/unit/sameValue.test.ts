import { describe, expect, it } from 'vitest'
import { sameValue } from '../../src/sameValue'

describe('sameValue', () => {
  it.each([
    ['equal records in another key order', { a: 1, b: [1, { c: null }] }, { b: [1, { c: null }], a: 1 }, true],
    ['equal lists of records', [{ id: 'x', n: 0 }], [{ id: 'x', n: 0 }], true],
    ['a changed member deep down', { a: [{ b: 'x' }] }, { a: [{ b: 'y' }] }, false],
    ['a missing member', { a: 1, b: null }, { a: 1 }, false],
    ['a member null against absent, same count', { a: 1, b: null }, { a: 1, c: null }, false],
    ['a longer list', [1, 2], [1, 2, 3], false],
    ['a list against a record', [], {}, false],
    ['null against a record', null, {}, false],
    ['0 against false', 0, false, false],
    ['"1" against 1', '1', 1, false],
  ])('%s', (_name, a, b, same) => {
    expect(sameValue(a, b)).toBe(same)
    expect(sameValue(b, a)).toBe(same)
  })
})
