import { getUpdateStatus, type UpdateStatus } from '../api'
import { createSharedPoller } from './sharedPoller'

export const UPDATE_STATUS_INTERVAL_MS = 60000

const poller = createSharedPoller<UpdateStatus>(getUpdateStatus, UPDATE_STATUS_INTERVAL_MS)

/** The shared update status for the calling component's lifetime, refreshed every 60 s. */
export function useUpdateStatus() {
  poller.use()
  return { status: poller.value, refresh: poller.refresh }
}

/** Any module may write the status directly, e.g. the answer of an update check. */
export const updateStatus = poller.value
export const updateStatusConsumers = poller.consumers
