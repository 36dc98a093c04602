import { setTransport, type Transport } from '../../src/api'
import { createFakeCore, type Fixture } from './fakeCore'

/**
 * The test form of the transport: answers from fixtures and records every call. `install` is the
 * api module's setTransport, for tests that load a fresh copy of the modules.
 */
export function installFixtures(fixtures: Record<string, Fixture>, install: (t: Transport) => void = setTransport) {
  const core = createFakeCore(fixtures)
  const transport: Transport = {
    invoke(cmd, args) {
      const outcome = core.answer(cmd, args)
      if (outcome.kind === 'hang') return new Promise(() => {})
      return outcome.kind === 'ok' ? Promise.resolve(outcome.value) : Promise.reject(outcome.value)
    },
  }
  install(transport)
  return {
    calls: core.calls,
    set: core.set,
    count: (cmd: string) => core.calls.filter((c) => c.cmd === cmd).length,
  }
}

/** Lets pending promise callbacks run (answers of the fixture transport, Vue updates). */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}
