import type { Component } from 'vue'
import { createRouter, createWebHashHistory, type Router, type RouteRecordRaw } from 'vue-router'
import { ensureLoaded } from './composables/useLinkStatus'
import Overview from './pages/Overview.vue'
import Jobs from './pages/Jobs.vue'
import Results from './pages/Results.vue'
import Devices from './pages/Devices.vue'
import Accounts from './pages/Accounts.vue'
import Pairing from './pages/Pairing.vue'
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
]

export function createAppRouter(): Router {
  const router = createRouter({ history: createWebHashHistory(), routes })
  // Keeps the user on the pairing page while no account is bound, and off it once one is.
  router.beforeEach(async (to) => {
    const status = await ensureLoaded()
    const paired = status?.paired === true
    if (!paired && to.name !== 'pairing') return { name: 'pairing' }
    if (paired && to.name === 'pairing') return { name: 'status' }
    return true
  })
  return router
}
