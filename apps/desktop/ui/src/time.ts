// Time texts of the front end: relative ages and the "de-AT" absolute formats, always in the
// machine's time zone.

const LOCALE = 'de-AT'

function plural(n: number, one: string, many: string): string {
  return n === 1 ? `vor 1 ${one}` : `vor ${n} ${many}`
}

/** Age of `ts` (Unix seconds) as German words; a time in the future counts as now. */
export function relativeFromNow(ts: number, now: number = Math.floor(Date.now() / 1000)): string {
  const secs = Math.max(0, now - ts)
  if (secs < 5) return 'gerade eben'
  if (secs < 60) return `vor ${secs} Sekunden`
  const minutes = Math.floor(secs / 60)
  if (minutes < 60) return plural(minutes, 'Minute', 'Minuten')
  const hours = Math.floor(minutes / 60)
  if (hours < 24) return plural(hours, 'Stunde', 'Stunden')
  return plural(Math.floor(hours / 24), 'Tag', 'Tagen')
}

const shortDateTime = new Intl.DateTimeFormat(LOCALE, {
  day: '2-digit',
  month: '2-digit',
  year: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
})

const timeOfDayFormat = new Intl.DateTimeFormat(LOCALE, {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
})

const buildTimeFormat = new Intl.DateTimeFormat(LOCALE, { dateStyle: 'medium', timeStyle: 'short' })

/** Account times in tooltips and cells; an empty time reads "unbekannt". */
export function formatShortDateTime(ts: number | null | undefined): string {
  if (ts === null || ts === undefined) return 'unbekannt'
  return shortDateTime.format(new Date(ts * 1000))
}

/** Event log times. */
export function formatTimeOfDay(ts: number): string {
  return timeOfDayFormat.format(new Date(ts * 1000))
}

/** The build time of the About page; a text that is no valid date is shown as it came. */
export function formatBuildTime(text: string): string {
  const d = new Date(text)
  return Number.isNaN(d.getTime()) ? text : buildTimeFormat.format(d)
}

/** Local midnight of the day that holds `nowSecs`, in Unix seconds. */
export function startOfLocalDay(nowSecs: number): number {
  const d = new Date(nowSecs * 1000)
  d.setHours(0, 0, 0, 0)
  return Math.floor(d.getTime() / 1000)
}

/** "Läuft seit" of the About page; a start in the future counts as just now. */
export function uptimeText(startedAt: number | null, now: number): string {
  if (startedAt === null) return '–'
  const secs = Math.max(0, now - startedAt)
  if (secs < 60) return 'gerade gestartet'
  const minutes = Math.floor(secs / 60)
  if (minutes < 60) return plural(minutes, 'Minute', 'Minuten')
  const hours = Math.floor(minutes / 60)
  if (hours < 24) return plural(hours, 'Stunde', 'Stunden')
  return plural(Math.floor(hours / 24), 'Tag', 'Tagen')
}
