import { createRouter, createWebHashHistory, type Router, type RouteRecordRaw } from 'vue-router'
import { ensureLoaded } from './composables/useLinkStatus'
import Overview from './pages/Overview.vue'

// Hash history: the page comes from embedded assets, with no server that could map other paths
// to it. There is deliberately no catch-all route: an unknown address shows an empty content area.
// The start page comes with the page itself; every other page is loaded from the embedded assets
// when it is first opened, so that a window that only ever shows the overview never parses the
// others.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'status', component: Overview },
  { path: '/jobs', name: 'jobs', component: () => import('./pages/Jobs.vue') },
  { path: '/results', name: 'results', component: () => import('./pages/Results.vue') },
  { path: '/devices', name: 'devices', component: () => import('./pages/Devices.vue') },
  { path: '/accounts', name: 'accounts', component: () => import('./pages/Accounts.vue') },
  {
    path: '/settings',
    component: () => import('./pages/settings/SettingsLayout.vue'),
    redirect: { name: 'settings-general' },
    children: [
      { path: 'general', name: 'settings-general', component: () => import('./pages/settings/GeneralSettings.vue') },
      { path: 'lab', name: 'settings-lab', component: () => import('./pages/settings/LabSettings.vue') },
      { path: 'retention', name: 'settings-retention', component: () => import('./pages/settings/RetentionSettings.vue') },
      { path: 'diagnostics', name: 'settings-diagnostics', component: () => import('./pages/settings/DiagnosticsSettings.vue') },
      { path: 'danger', name: 'settings-danger', component: () => import('./pages/settings/DangerSettings.vue') },
    ],
  },
  {
    path: '/about',
    component: () => import('./pages/about/About.vue'),
    redirect: { name: 'about-general' },
    children: [
      { path: 'general', name: 'about-general', component: () => import('./pages/about/General.vue') },
      { path: 'libraries', name: 'about-libraries', component: () => import('./pages/about/Libraries.vue') },
    ],
  },
  { path: '/pairing', name: 'pairing', component: () => import('./pages/Pairing.vue'), meta: { withoutNav: true } },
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
