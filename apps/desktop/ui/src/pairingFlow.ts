import { computed, onBeforeUnmount, onMounted, ref } from 'vue'
import { errorText, pollActivation, startDeviceAuthorization } from './api'

export type PairingPhase = 'starting' | 'waiting' | 'terminal'

const SLOW_DOWN_STEP_SECS = 5
const START_INTERVAL_SECS = 5

/**
 * One device authorisation as the user sees it: start, then poll at the server's interval until a
 * terminal answer. Exactly one poll is pending at any time and a poll is only scheduled after the
 * previous one has answered, so polls never overlap however slowly the core answers. `reactivates`
 * names the account a new activation is for ("Neu aktivieren"); every start asks for that account.
 */
export function usePairingFlow(onPaired: () => void, reactivates?: string) {
  const phase = ref<PairingPhase>('starting')
  const userCode = ref('')
  const verificationUri = ref('')
  const verificationUriComplete = ref<string | null>(null)
  const statusMessage = ref('')
  let intervalSecs = START_INTERVAL_SECS
  let timer: ReturnType<typeof setTimeout> | null = null
  // Each start() or stop() opens a new generation; answers of an older one are dropped, so a flow
  // that was left while a call was pending does not schedule anything afterwards.
  let generation = 0

  function stop(): void {
    generation += 1
    if (timer !== null) {
      clearTimeout(timer)
      timer = null
    }
  }

  function schedule(gen: number): void {
    if (timer !== null) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = null
      void poll(gen)
    }, intervalSecs * 1000)
  }

  function terminal(message: string): void {
    phase.value = 'terminal'
    statusMessage.value = message
  }

  async function poll(gen: number): Promise<void> {
    let answer
    try {
      answer = await pollActivation()
    } catch (err) {
      if (gen !== generation) return
      // Shown only in the terminal phase: a failed poll is retried silently.
      statusMessage.value = errorText(err, '')
      schedule(gen)
      return
    }
    if (gen !== generation) return
    switch (answer.status) {
      case 'pending':
        schedule(gen)
        break
      case 'slow_down':
        intervalSecs += SLOW_DOWN_STEP_SECS
        schedule(gen)
        break
      case 'approved':
        onPaired()
        break
      case 'denied':
        terminal('Die Aktivierung wurde abgelehnt.')
        break
      case 'expired':
        terminal('Der Aktivierungscode ist abgelaufen. Bitte erneut versuchen.')
        break
      case 'error':
        terminal(answer.message || 'Aktivierung fehlgeschlagen.')
        break
    }
  }

  async function start(): Promise<void> {
    stop()
    const gen = generation
    phase.value = 'starting'
    statusMessage.value = ''
    try {
      const info = await startDeviceAuthorization(reactivates)
      if (gen !== generation) return
      userCode.value = info.user_code
      verificationUri.value = info.verification_uri
      verificationUriComplete.value = info.verification_uri_complete ?? null
      intervalSecs = Math.max(info.interval, 1)
      phase.value = 'waiting'
      schedule(gen)
    } catch (err) {
      if (gen !== generation) return
      terminal(errorText(err, 'Aktivierung konnte nicht gestartet werden.'))
    }
  }

  return { phase, userCode, verificationUri, verificationUriComplete, statusMessage, start, stop }
}

/**
 * The flow of the page or dialog that shows it: started as it appears, stopped as it goes. `body`
 * is what PairingBody shows of it.
 */
export function useShownPairingFlow(onPaired: () => void, reactivates?: string) {
  const flow = usePairingFlow(onPaired, reactivates)
  onMounted(() => void flow.start())
  onBeforeUnmount(() => flow.stop())
  const body = computed(() => ({
    phase: flow.phase.value,
    userCode: flow.userCode.value,
    verificationUri: flow.verificationUri.value,
    verificationUriComplete: flow.verificationUriComplete.value,
    statusMessage: flow.statusMessage.value,
  }))
  return { ...flow, body }
}
