import { afterEach, describe, expect, it } from 'vitest'
import * as api from '../../src/api'
import { installFixtures } from '../support/fixtureTransport'

afterEach(() => {
  api.setTransport(null)
})

describe('error text rules', () => {
  const fallback = 'Seite sagt etwas.'
  it.each([
    ['a text', 'Gerät nicht gefunden: x', 'Gerät nicht gefunden: x', 'Gerät nicht gefunden: x'],
    ['an empty text', '', '', ''],
    ['an error object', new Error('kaputt'), 'kaputt', fallback],
    ['an object', { message: 'nein' }, fallback, fallback],
    ['nothing', undefined, fallback, fallback],
  ])('%s', (_name, err, full, textOnly) => {
    expect(api.errorText(err, fallback)).toBe(full)
    expect(api.errorTextOnly(err, fallback)).toBe(textOnly)
  })
})

describe('webkit transport', () => {
  // The native handler as WebKit gives it: postMessage returns a Promise that the program's reply
  // settles. Each message's settle functions are kept for the test to answer with.
  function fakeWindow() {
    const sent: { text: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = []
    const postMessage = (text: string) => new Promise<unknown>((resolve, reject) => sent.push({ text, resolve, reject }))
    const win = { webkit: { messageHandlers: { ipc: { postMessage } } } } as unknown as Window
    return { win, sent }
  }
  // How WebKit rejects the Promise when the program answers with an error message.
  const failure = (message: string) => Object.assign(new Error(message), { name: 'UnknownError' })

  it('sends the envelope and settles each call by its own reply, in any order', async () => {
    const { win, sent } = fakeWindow()
    const t = api.webkitTransport(win)!
    const first = t.invoke('get_link_status', {})
    const second = t.invoke('logout_account', { tenantId: 't1' })
    const envelopes = sent.map((m) => JSON.parse(m.text))
    expect(envelopes).toEqual([
      { id: envelopes[0].id, cmd: 'get_link_status', args: {} },
      { id: envelopes[1].id, cmd: 'logout_account', args: { tenantId: 't1' } },
    ])
    expect(envelopes[0].id).not.toBe(envelopes[1].id)
    sent[1].reject(failure('Dieser Account ist auf diesem Rechner nicht mehr verbunden.'))
    sent[0].resolve('{"paired":true}')
    await expect(first).resolves.toEqual({ paired: true })
    // The core's text itself, not an error object, so that the text-only rule shows it.
    await expect(second).rejects.toBe('Dieser Account ist auf diesem Rechner nicht mehr verbunden.')
  })

  it('a call the program lets go without an answer stays pending; a handler that throws rejects', async () => {
    const { win, sent } = fakeWindow()
    const t = api.webkitTransport(win)!
    let settled = false
    void t.invoke('restart_app', {}).finally(() => (settled = true))
    sent[0].resolve(undefined)
    const after = t.invoke('get_app_info', {})
    sent[1].resolve('null')
    await expect(after).resolves.toBeNull()
    expect(settled).toBe(false)
    const broken = {
      webkit: {
        messageHandlers: {
          ipc: {
            postMessage: () => {
              throw new TypeError('weg')
            },
          },
        },
      },
    }
    await expect(api.webkitTransport(broken as unknown as Window)!.invoke('get_app_info', {})).rejects.toBeInstanceOf(TypeError)
  })

  it('reads a result text, and answers an equal text of the same call with the same value', async () => {
    const { win, sent } = fakeWindow()
    const t = api.webkitTransport(win)!
    const answer = async (cmd: string, args: Record<string, unknown>, text: string) => {
      const call = t.invoke(cmd, args)
      sent[sent.length - 1].resolve(text)
      return call
    }
    const first = await answer('list_results', { limit: 1000 }, '[{"result_id":"r1"}]')
    expect(first).toEqual([{ result_id: 'r1' }])
    expect(await answer('list_results', { limit: 1000 }, '[{"result_id":"r1"}]')).toBe(first)
    // Other arguments are another call; a changed text is read anew.
    const other = await answer('list_results', { limit: 10 }, '[{"result_id":"r1"}]')
    expect(other).toEqual(first)
    expect(other).not.toBe(first)
    const changed = await answer('list_results', { limit: 1000 }, '[{"result_id":"r2"}]')
    expect(changed).toEqual([{ result_id: 'r2' }])
    expect(await answer('get_link_status', {}, 'null')).toBeNull()
    // A text that does not read rejects the call rather than answering something else.
    await expect(answer('get_link_status', {}, '{"paired":')).rejects.toBeInstanceOf(SyntaxError)
  })

  it('is absent without the native handler', () => {
    expect(api.webkitTransport({} as Window)).toBeNull()
  })
})

describe('command wrappers', () => {
  const device: api.DeviceConfig = { id: 'd1', name: 'Labor', connector: 'gdt', values: {}, shared_with: [] }
  const customer: api.CustomerHit = {
    id: 'k1',
    customer_number: null,
    last_name: 'Muster',
    first_name: null,
    company_name: null,
    birthdate: null,
    record_url: 'https://velmor.example/k1',
  }
  // Every wrapper with its fixed command name and argument keys.
  const table: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ['startDeviceAuthorization', () => api.startDeviceAuthorization(), 'start_device_authorization', {}],
    ['startDeviceAuthorization for an account', () => api.startDeviceAuthorization('t1'), 'start_device_authorization', { tenantId: 't1' }],
    ['pollActivation', () => api.pollActivation(), 'poll_activation', {}],
    ['getLinkStatus', () => api.getLinkStatus(), 'get_link_status', {}],
    ['listAccounts', () => api.listAccounts(), 'list_accounts', {}],
    ['logoutAccount', () => api.logoutAccount('t1'), 'logout_account', { tenantId: 't1' }],
    ['reconnectAccount', () => api.reconnectAccount('t1'), 'reconnect_account', { tenantId: 't1' }],
    ['accountLogoutPreview', () => api.accountLogoutPreview('t1'), 'account_logout_preview', { tenantId: 't1' }],
    ['resetAllLocalData', () => api.resetAllLocalData(), 'reset_all_local_data', {}],
    ['resetPreview', () => api.resetPreview(), 'reset_preview', {}],
    ['getOverviewCounters', () => api.getOverviewCounters(), 'get_overview_counters', {}],
    ['setLabRequestTarget', () => api.setLabRequestTarget('t1', 'd1'), 'set_lab_request_target', { tenantId: 't1', deviceId: 'd1' }],
    ['setLabRequestTarget clears', () => api.setLabRequestTarget('t1', null), 'set_lab_request_target', { tenantId: 't1', deviceId: null }],
    ['getStartedAt', () => api.getStartedAt(), 'get_started_at', {}],
    ['getAppInfo', () => api.getAppInfo(), 'get_app_info', {}],
    ['listDavezizors', () => api.listDavezizors(), 'list_connectors', {}],
    ['listDevices', () => api.listDevices(), 'list_devices', {}],
    ['saveDevice', () => api.saveDevice(device), 'save_device', { device }],
    ['deleteDevice', () => api.deleteDevice('d1'), 'delete_device', { id: 'd1' }],
    ['testDevice', () => api.testDevice('d1'), 'test_device', { id: 'd1' }],
    ['recentEvents', () => api.recentEvents(100), 'recent_events', { limit: 100 }],
    ['recentJobs', () => api.recentJobs(200), 'recent_jobs', { limit: 200 }],
    ['revealJobFile', () => api.revealJobFile('j1'), 'reveal_job_file', { jobId: 'j1' }],
    ['clearFinishedJobs', () => api.clearFinishedJobs(null), 'clear_finished_jobs', { tenantId: null }],
    ['listResults', () => api.listResults(200), 'list_results', { limit: 200 }],
    ['searchCustomers', () => api.searchCustomers('t1', 'Mus'), 'search_customers', { tenantId: 't1', query: 'Mus' }],
    ['assignResult', () => api.assignResult('r1', customer), 'assign_result', { resultId: 'r1', customer }],
    ['getResultDetail', () => api.getResultDetail('r1'), 'get_result_detail', { resultId: 'r1' }],
    ['retryResultAttachments', () => api.retryResultAttachments('r1'), 'retry_result_attachments', { resultId: 'r1' }],
    ['discardResult', () => api.discardResult('r1'), 'discard_result', { resultId: 'r1' }],
    ['openResultFolder', () => api.openResultFolder('r1'), 'open_result_folder', { resultId: 'r1' }],
    ['setAutostart', () => api.setAutostart(true), 'set_autostart', { enabled: true }],
    ['getAutostart', () => api.getAutostart(), 'get_autostart', {}],
    ['getAutoUpdate', () => api.getAutoUpdate(), 'get_auto_update', {}],
    ['setAutoUpdate', () => api.setAutoUpdate(false), 'set_auto_update', { enabled: false }],
    ['getUpdateChannel', () => api.getUpdateChannel(), 'get_update_channel', {}],
    ['setUpdateChannel', () => api.setUpdateChannel('nightly'), 'set_update_channel', { channel: 'nightly' }],
    ['getErrorReporting', () => api.getErrorReporting(), 'get_error_reporting', {}],
    ['setErrorReporting', () => api.setErrorReporting(true), 'set_error_reporting', { enabled: true }],
    ['getErrorReportingConfig', () => api.getErrorReportingConfig(), 'get_error_reporting_config', {}],
    ['getRetentionHours', () => api.getRetentionHours(), 'get_retention_hours', {}],
    ['setRetentionHours', () => api.setRetentionHours(500), 'set_retention_hours', { hours: 500 }],
    ['getResultRetentionDays', () => api.getResultRetentionDays(), 'get_result_retention_days', {}],
    ['setResultRetentionDays', () => api.setResultRetentionDays(0), 'set_result_retention_days', { days: 0 }],
    ['pollJobsNow', () => api.pollJobsNow(), 'poll_jobs_now', {}],
    ['getPollIntervalSeconds', () => api.getPollIntervalSeconds(), 'get_poll_interval_seconds', {}],
    ['setPollIntervalSeconds', () => api.setPollIntervalSeconds(5), 'set_poll_interval_seconds', { seconds: 5 }],
    ['openArchiveFolder', () => api.openArchiveFolder(), 'open_archive_folder', {}],
    ['updateSafeToInstall', () => api.updateSafeToInstall(), 'update_safe_to_install', {}],
    ['getUpdateStatus', () => api.getUpdateStatus(), 'get_update_status', {}],
    ['checkForUpdateNow', () => api.checkForUpdateNow(true), 'check_for_update_now', { download: true }],
    ['restartApp', () => api.restartApp(), 'restart_app', {}],
    ['exportDebugBundle', () => api.exportDebugBundle('/tmp/b.zip'), 'export_debug_bundle', { dest: '/tmp/b.zip' }],
    ['openUrl', () => api.openUrl('https://velmor.example'), 'plugin:opener|open_url', { url: 'https://velmor.example' }],
    ['revealItemInDir', () => api.revealItemInDir('/data'), 'plugin:opener|reveal_item_in_dir', { paths: ['/data'] }],
  ]

  it("covers every one of the core's commands", () => {
    const commands = new Set(table.map((row) => row[2]).filter((c) => !c.startsWith('plugin:')))
    expect(commands.size).toBe(51)
  })

  it.each(table)('%s calls %s with its argument keys', async (_name, call, cmd, args) => {
    const core = installFixtures({ [cmd]: { ok: 'antwort' } })
    await call()
    expect(core.calls).toEqual([{ cmd, args }])
  })

  it('passes a rejection on unchanged, also for commands without a result', async () => {
    const message = 'Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: 500)'
    installFixtures({ set_retention_hours: { err: message } })
    await expect(api.setRetentionHours(500)).rejects.toBe(message)
  })

  it('commands without a result resolve without a value', async () => {
    installFixtures({ poll_jobs_now: { ok: 'ignored' } })
    await expect(api.pollJobsNow()).resolves.toBeUndefined()
  })
})
