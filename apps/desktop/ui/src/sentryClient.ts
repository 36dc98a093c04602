// The parts of the report client the page uses, in a module of their own so that it can be loaded
// after the page has mounted (errorReporting) and still holds only what is used.
export { breadcrumbsIntegration, captureException, getClient, init, vueIntegration } from '@sentry/vue'
