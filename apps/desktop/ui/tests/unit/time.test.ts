import { describe, expect, it } from 'vitest'
import { formatBuildTime, formatShortDateTime, relativeFromNow } from '../../src/time'

describe('relativeFromNow', () => {
  const now = 1_700_000_000
  it.each([
    [0, 'gerade eben'],
    [4, 'gerade eben'],
    [5, 'vor 5 Sekunden'],
    [59, 'vor 59 Sekunden'],
    [60, 'vor 1 Minute'],
    [119, 'vor 1 Minute'],
    [120, 'vor 2 Minuten'],
    [3599, 'vor 59 Minuten'],
    [3600, 'vor 1 Stunde'],
    [7200, 'vor 2 Stunden'],
    [86399, 'vor 23 Stunden'],
    [86400, 'vor 1 Tag'],
    [172800, 'vor 2 Tagen'],
    [-10, 'gerade eben'],
  ])('%i s ago reads %s', (age, text) => {
    expect(relativeFromNow(now - age, now)).toBe(text)
  })

  it('defaults now to the current whole second', () => {
    expect(relativeFromNow(Math.floor(Date.now() / 1000) - 90)).toBe('vor 1 Minute')
  })
})

describe('absolute formats', () => {
  it('an empty account time reads unbekannt', () => {
    expect(formatShortDateTime(null)).toBe('unbekannt')
  })

  it('short date and time uses two-digit fields', () => {
    expect(formatShortDateTime(1_700_000_000)).toMatch(/^\d{2}\.\d{2}\.\d{2}, \d{2}:\d{2}$/)
  })

  it('a build time that is no date is shown as it came', () => {
    expect(formatBuildTime('unbekannt')).toBe('unbekannt')
    expect(formatBuildTime('2024-05-01T10:00:00Z')).not.toBe('2024-05-01T10:00:00Z')
  })
})
