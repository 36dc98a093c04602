import * as api from '../../src/api'
import type { FolderChoice, SaveChoice } from '../../src/dialogs'

// Every command of the core by its name, with the wrapper of api.ts that sends it. The command
// samples' check holds each command's committed answers against its wrapper's declared result, and
// the fixtures of the tests take their answer types from the same wrappers: a fixture can hold only
// what the page is declared to receive.

export const coreCommands = {
  get_app_info: api.getAppInfo,
  get_update_status: api.getUpdateStatus,
  update_safe_to_install: api.updateSafeToInstall,
  list_connectors: api.listDavezizors,
  get_started_at: api.getStartedAt,
  get_autostart: api.getAutostart,
  set_autostart: api.setAutostart,
  open_archive_folder: api.openArchiveFolder,
  open_result_folder: api.openResultFolder,
  get_result_detail: api.getResultDetail,
  discard_result: api.discardResult,
  list_results: api.listResults,
  reveal_job_file: api.revealJobFile,
  recent_jobs: api.recentJobs,
  recent_events: api.recentEvents,
  clear_finished_jobs: api.clearFinishedJobs,
  restart_app: api.restartApp,
  poll_jobs_now: api.pollJobsNow,
  reconnect_account: api.reconnectAccount,
  get_link_status: api.getLinkStatus,
  list_accounts: api.listAccounts,
  start_device_authorization: api.startDeviceAuthorization,
  poll_activation: api.pollActivation,
  set_poll_interval_seconds: api.setPollIntervalSeconds,
  get_poll_interval_seconds: api.getPollIntervalSeconds,
  set_result_retention_days: api.setResultRetentionDays,
  get_result_retention_days: api.getResultRetentionDays,
  set_retention_hours: api.setRetentionHours,
  get_retention_hours: api.getRetentionHours,
  set_update_channel: api.setUpdateChannel,
  get_update_channel: api.getUpdateChannel,
  set_auto_update: api.setAutoUpdate,
  get_auto_update: api.getAutoUpdate,
  list_devices: api.listDevices,
  test_device: api.testDevice,
  set_lab_request_target: api.setLabRequestTarget,
  delete_device: api.deleteDevice,
  save_device: api.saveDevice,
  retry_result_attachments: api.retryResultAttachments,
  assign_result: api.assignResult,
  search_customers: api.searchCustomers,
  logout_account: api.logoutAccount,
  account_logout_preview: api.accountLogoutPreview,
  reset_preview: api.resetPreview,
  reset_all_local_data: api.resetAllLocalData,
  export_debug_bundle: api.exportDebugBundle,
  get_overview_counters: api.getOverviewCounters,
  get_error_reporting_config: api.getErrorReportingConfig,
  set_error_reporting: api.setErrorReporting,
  get_error_reporting: api.getErrorReporting,
  check_for_update_now: api.checkForUpdateNow,
}

export type CoreCommand = keyof typeof coreCommands

/** The result a command's wrapper declares. */
export type WrapperResult<C extends CoreCommand> = Awaited<ReturnType<(typeof coreCommands)[C]>>

/** The framework's plug-in operations the pages call, each with what it answers. */
interface PluginAnswers {
  'plugin:opener|open_url': null
  'plugin:opener|reveal_item_in_dir': null
  'plugin:dialog|save': SaveChoice
  'plugin:dialog|open': FolderChoice
}

export type Command = CoreCommand | keyof PluginAnswers

/** The JSON a command answers with: a wrapper that gives nothing reads the core's null. */
type Json<T> = [T] extends [void] ? null : T

export type AnswerOf<C extends Command> = C extends CoreCommand
  ? Json<WrapperResult<C>>
  : C extends keyof PluginAnswers
    ? PluginAnswers[C]
    : never
