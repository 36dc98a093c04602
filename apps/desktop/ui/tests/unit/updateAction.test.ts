import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { useUpdateAction } from '../../src/composables/useUpdateAction'
import { updateStatus } from '../../src/composables/useUpdateStatus'
import App from '../../src/App.vue'
import { createAppRouter } from '../../src/router'
import { installFixtures, settle } from '../support/fixtureTransport'
import { linkPaired, updateAvailable, updateIdle } from '../support/records'

const action = useUpdateAction()
afterEach(() => {
  action.restartAsk.value = false
  action.restarting.value = false
})

describe('update action', () => {
  it('download puts a result in place and is busy only while it runs', async () => {
    installFixtures({ check_for_update_now: { ok: { state: 'ready', version: '1.2.0', message: null } } })
    updateStatus.value = updateAvailable
    const run = action.runAction()
    expect(action.busy.value).toBe(true)
    await run
    expect(action.busy.value).toBe(false)
    expect(updateStatus.value).toEqual({ state: 'ready', version: '1.2.0', message: null })
  })

  it.each([
    ['null (a check already runs)', { ok: null }],
    ['a failure', { err: 'Update-Prüfung läuft' }],
  ])('download answered with %s leaves the status as it was', async (_name, answer) => {
    const core = installFixtures({ check_for_update_now: answer })
    updateStatus.value = updateAvailable
    await action.download()
    expect(updateStatus.value).toEqual(updateAvailable)
    expect(action.busy.value).toBe(false)
    expect(core.calls).toEqual([{ cmd: 'check_for_update_now', args: { download: true } }])
  })

  it('safe to install: restarts without asking', async () => {
    const core = installFixtures({ update_safe_to_install: { ok: true }, restart_app: { hang: true } })
    updateStatus.value = { state: 'ready', version: '1.2.0', message: null }
    await action.runAction()
    expect(action.restartAsk.value).toBe(false)
    expect(action.restarting.value).toBe(true)
    expect(core.count('restart_app')).toBe(1)
  })

  it('idle does nothing', async () => {
    const core = installFixtures({})
    updateStatus.value = updateIdle
    await action.runAction()
    expect(core.calls).toEqual([])
  })

  it.each([
    ['answers false', { ok: false }],
    ['fails', { err: 'x' }],
  ])('when the safety check %s the one confirmation asks, and confirm restarts', async (_name, answer) => {
    const core = installFixtures({
      update_safe_to_install: answer,
      restart_app: { hang: true },
      get_link_status: { ok: linkPaired() },
      get_update_status: { ok: { state: 'ready', version: '1.2.0', message: null } },
    })
    window.location.hash = '#/'
    const router = createAppRouter()
    const app = mount(App, { global: { plugins: [router] }, attachTo: document.body })
    await router.isReady()
    await settle(10)
    await action.askRestart()
    await action.askRestart() // a second page asking shows still one dialog
    await settle()
    const dialogs = app.findAll('[role="dialog"]')
    expect(dialogs).toHaveLength(1)
    expect(dialogs[0].text()).toContain('Ein Auftrag ist noch offen. Er wird nach dem Neustart fortgesetzt. Jetzt neu starten?')
    const confirm = dialogs[0].find('.btn-danger')
    expect(confirm.text()).toBe('Jetzt neu starten')
    await confirm.trigger('click')
    await settle()
    expect(core.count('restart_app')).toBe(1)
    expect(app.find('.btn-danger').text()).toBe('Startet neu …')
    expect(app.find('.btn-danger').attributes('disabled')).toBeDefined()
    app.unmount()
  })
})
