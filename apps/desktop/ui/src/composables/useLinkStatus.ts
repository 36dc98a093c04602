import { getLinkStatus, type LinkStatus } from '../api'
import { createSharedPoller } from './sharedPoller'

export const LINK_STATUS_INTERVAL_MS = 3000

const poller = createSharedPoller<LinkStatus>(getLinkStatus, LINK_STATUS_INTERVAL_MS)

/** The shared link status for the calling component's lifetime, refreshed every 3 s. */
export function useLinkStatus() {
  poller.use()
  return { status: poller.value, refresh: poller.refresh }
}

/** For callers outside components (the navigation guard): loads once when nothing is loaded yet. */
export async function ensureLoaded(): Promise<LinkStatus | null> {
  if (poller.value.value === null) await poller.refresh()
  return poller.value.value
}

export const linkStatus = poller.value
export const refreshLinkStatus = poller.refresh
export const linkStatusConsumers = poller.consumers
