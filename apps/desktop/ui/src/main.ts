import { createApp } from 'vue'
import App from './App.vue'
import { createAppRouter } from './router'
import { initErrorReporting, installEarlyCapture } from './errorReporting'
import './styles.css'

const app = createApp(App)
app.use(createAppRouter())
installEarlyCapture(app)
app.mount('#app')
// Not awaited: neither a slow nor a failing command may delay the page.
void initErrorReporting(app)
