import { ref } from 'vue'
import { checkForUpdateNow, restartApp, updateSafeToInstall, type UpdateState } from '../api'
import { updateStatus } from './useUpdateStatus'

// One set of flags for the whole page, so that every download control and the one restart
// confirmation agree whichever page started the action.
const busy = ref(false)
const restartAsk = ref(false)
const restarting = ref(false)

async function download(): Promise<void> {
  busy.value = true
  try {
    const result = await checkForUpdateNow(true)
    // null: a check is already running; its outcome arrives with the status poll.
    if (result !== null) updateStatus.value = result
  } catch {
    // The status poll shows the outcome later.
  } finally {
    busy.value = false
  }
}

function restartNow(): void {
  restarting.value = true
  // The program ends and never answers; the dialog stays busy until the window goes.
  restartApp().catch(() => {})
}

async function askRestart(): Promise<void> {
  let safe = false
  try {
    safe = (await updateSafeToInstall()) === true
  } catch {
    safe = false
  }
  if (safe) restartNow()
  else restartAsk.value = true
}

async function runAction(): Promise<void> {
  const state = updateStatus.value?.state
  if (state === 'available') await download()
  else if (state === 'ready') await askRestart()
}

export function useUpdateAction() {
  return { busy, restartAsk, restarting, download, askRestart, restartNow, runAction }
}

/** The label of the action an update state offers, or null when it offers none. */
export function updateActionLabel(state: UpdateState | undefined | null, busy: boolean): string | null {
  if (state === 'available') return busy ? 'Wird geladen …' : 'Herunterladen'
  if (state === 'ready') return 'Jetzt neu starten'
  return null
}
