import type { AnswerOf, Command } from './commands'

// The fake core behind both test transports: answers commands from a JSON fixture table.
//
// A fixture maps a command name to an answer, or to a list of answers given in turn (the last one
// repeats):  {"ok": value}  resolves,  {"err": value}  rejects,  {"hang": true}  never answers.
// An answer may carry "delayMs" (the browser walks answer that much later) and "set":
// {command: fixture, ...}, which replaces those commands' fixtures once it has been given (a poll
// that approves also makes the link status paired).
//
// createFakeCore must stay self-contained: the browser walks inject its source text into the page.
//
// `Fixtures` is the typed form of such a table: each command's answers have the type its wrapper in
// api.ts declares, and a failure is the core's text, so the compiler refuses a fixture that holds
// anything the page is not declared to receive. The untyped form is left to the transport's own
// tests, which send what no command answers on purpose.

export type FixtureAnswer = { ok?: unknown; err?: unknown; hang?: boolean; delayMs?: number; set?: Record<string, Fixture> }
export type Fixture = FixtureAnswer | FixtureAnswer[]

/** One answer of a command whose answers are T. */
export type AnswerFixture<T> = ({ ok: T } | { err: string } | { hang: true }) & { delayMs?: number; set?: Fixtures }
/** The answers of command C: one, or a list given in turn. */
export type CommandFixture<C extends Command> = AnswerFixture<AnswerOf<C>> | AnswerFixture<AnswerOf<C>>[]
export type Fixtures = { [C in Command]?: CommandFixture<C> }

/** The table of one command's fixture, for a command a test knows only as one of several. */
export function fixtureOf<C extends Command>(cmd: C, fixture: CommandFixture<C>): Fixtures {
  return { [cmd]: fixture } as Fixtures
}

export type Outcome = { kind: 'ok' | 'err'; value: unknown; delayMs?: number } | { kind: 'hang' }

export function createFakeCore(fixtures: Record<string, Fixture>) {
  const table: Record<string, Fixture> = JSON.parse(JSON.stringify(fixtures))
  const turns: Record<string, number> = {}
  const calls: { cmd: string; args: Record<string, unknown> }[] = []

  function set(cmd: string, fixture: Fixture) {
    table[cmd] = JSON.parse(JSON.stringify(fixture))
    turns[cmd] = 0
  }

  function answer(cmd: string, args: Record<string, unknown>): Outcome {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) })
    const fixture = table[cmd]
    if (fixture === undefined) return { kind: 'err', value: 'Command ' + cmd + ' not found' }
    let entry: FixtureAnswer
    if (Array.isArray(fixture)) {
      const turn = turns[cmd] ?? 0
      turns[cmd] = turn + 1
      entry = fixture[Math.min(turn, fixture.length - 1)]
    } else {
      entry = fixture
    }
    if (entry.set) for (const key of Object.keys(entry.set)) set(key, entry.set[key])
    if (entry.hang) return { kind: 'hang' }
    if ('err' in entry) return { kind: 'err', value: entry.err, delayMs: entry.delayMs }
    return { kind: 'ok', value: JSON.parse(JSON.stringify(entry.ok ?? null)), delayMs: entry.delayMs }
  }

  return { answer, calls, set }
}
