import { ref, shallowRef } from 'vue'
import { errorText, searchCustomers, type CustomerHit } from '../api'

export const MIN_LENGTH = 3
export const DEBOUNCE_MS = 800

/**
 * The customer search behind the assign dialog: a term of at least three characters is searched
 * 800 ms after the last change. Every search and every invalidation takes the next sequence
 * number, and an answer is applied only while its number is still the latest, so a slow answer to
 * an older term never overwrites a newer one.
 */
export function createCustomerSearch(tenantId: () => string) {
  const hits = shallowRef<CustomerHit[]>([])
  const searched = ref(false)
  const error = ref('')
  let seq = 0
  let timer: ReturnType<typeof setTimeout> | null = null

  function dropTimer() {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  async function run(term: string) {
    const mine = ++seq
    try {
      const found = await searchCustomers(tenantId(), term)
      if (mine !== seq) return
      hits.value = found
      searched.value = true
      error.value = ''
    } catch (err) {
      if (mine !== seq) return
      hits.value = []
      searched.value = false
      error.value = errorText(err, 'Die Kundensuche ist nicht erreichbar.')
    }
  }

  function input(text: string) {
    dropTimer()
    const term = text.trim()
    if (term.length < MIN_LENGTH) {
      hits.value = []
      error.value = ''
      searched.value = false
      seq += 1
      return
    }
    timer = setTimeout(() => {
      timer = null
      void run(term)
    }, DEBOUNCE_MS)
  }

  return { hits, searched, error, input, dispose: dropTimer }
}
