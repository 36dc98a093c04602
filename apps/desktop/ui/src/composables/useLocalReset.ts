import { ref, shallowRef } from 'vue'
import { errorText, resetAllLocalData, resetPreview, type RemovalPreview } from '../api'

/**
 * The local reset with its confirmation, as the danger zone of the settings and the screen of an
 * unreadable configuration offer it: `ask` fetches the preview that the dialog shows, `confirm`
 * resets. A failure shows in `banner`; `done` runs after a reset that worked.
 */
export function useLocalReset(done?: () => void) {
  const banner = ref('')
  const preview = shallowRef<RemovalPreview | null>(null)
  const busy = ref(false)

  async function ask() {
    banner.value = ''
    try {
      preview.value = await resetPreview()
    } catch (err) {
      banner.value = errorText(err, 'Die Zahlen zum Zurücksetzen konnten nicht ermittelt werden.')
    }
  }

  async function confirm() {
    busy.value = true
    let reset = false
    try {
      await resetAllLocalData()
      reset = true
    } catch (err) {
      banner.value = errorText(err, 'Velmor Daveziz konnte nicht zurückgesetzt werden.')
    }
    busy.value = false
    preview.value = null
    if (reset) done?.()
  }

  function cancel() {
    preview.value = null
  }

  return { banner, preview, busy, ask, confirm, cancel }
}
