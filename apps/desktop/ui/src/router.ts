import type { Component } from 'vue'
import { createRouter, createWebHashHistory, type Router, type RouteRecordRaw } from 'vue-router'
import type { LinkStatus } from './api'
import { ensureLoaded } from './composables/useLinkStatus'
import Overview from './pages/Overview.vue'
import Jobs from './pages/Jobs.vue'
import Results from './pages/Results.vue'
import Devices from './pages/Devices.vue'
import Accounts from './pages/Accounts.vue'
import Pairing from './pages/Pairing.vue'
import ConfigProblem from './pages/ConfigProblem.vue'
import SettingsLayout from './pages/settings/SettingsLayout.vue'
import GeneralSettings from './pages/settings/GeneralSettings.vue'
import LabSettings from './pages/settings/LabSettings.vue'
import RetentionSettings from './pages/settings/RetentionSettings.vue'
import DiagnosticsSettings from './pages/settings/DiagnosticsSettings.vue'
import DangerSettings from './pages/settings/DangerSettings.vue'
import About from './pages/about/About.vue'
import General from './pages/about/General.vue'
import Libraries from './pages/about/Libraries.vue'

/** A page of tabs at /section/tab: its own address leads to the first tab, named section-tab. */
function tabbed(section: string, layout: Component, tabs: Record<string, Component>): RouteRecordRaw {
  const children = Object.entries(tabs).map(([tab, component]) => ({ path: tab, name: `${section}-${tab}`, component }))
  return { path: `/${section}`, component: layout, redirect: { name: children[0].name }, children }
}

// Hash history: the page comes from embedded assets, with no server that could map other paths
// to it. There is deliberately no catch-all route: an unknown address shows an empty content area.
// Every page is part of the main script module: the bundle is the page, its one script, its style
// sheet and only the two modules that are loaded on first use (the native dialogs and the library
// list), so that the security policy can name each script by its hash.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'status', component: Overview },
  { path: '/jobs', name: 'jobs', component: Jobs },
  { path: '/results', name: 'results', component: Results },
  { path: '/devices', name: 'devices', component: Devices },
  { path: '/accounts', name: 'accounts', component: Accounts },
  tabbed('settings', SettingsLayout, {
    general: GeneralSettings,
    lab: LabSettings,
    retention: RetentionSettings,
    diagnostics: DiagnosticsSettings,
    danger: DangerSettings,
  }),
  tabbed('about', About, { general: General, libraries: Libraries }),
  { path: '/pairing', name: 'pairing', component: Pairing, meta: { withoutNav: true } },
  { path: '/config-problem', name: 'config-problem', component: ConfigProblem, meta: { withoutNav: true } },
]

/**
 * Where the link status sends a navigation to `current`, or null when it may stay: while no account
 * is bound, to the pairing page, or to the screen of an unreadable configuration when config.bin
 * exists but cannot be read (a pairing could not be stored then, so none starts); once one is bound,
 * away from both to the overview. No link status counts as not paired.
 */
export function heldRoute(status: LinkStatus | null, current: string | symbol | null | undefined): string | null {
  const paired = status?.paired === true
  const needed = paired ? null : status?.config_problem ? 'config-problem' : 'pairing'
  if (needed !== null) return current === needed ? null : needed
  return current === 'pairing' || current === 'config-problem' ? 'status' : null
}

export function createAppRouter(): Router {
  const router = createRouter({ history: createWebHashHistory(), routes })
  // Keeps the user on the pairing page (or the screen of an unreadable configuration) while no
  // account is bound, and off both once one is.
  router.beforeEach(async (to) => {
    const target = heldRoute(await ensureLoaded(), to.name)
    return target === null ? true : { name: target }
  })
  return router
}
