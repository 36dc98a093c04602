import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { librariesPlugin } from './build/librariesPlugin.ts'

const uiRoot = fileURLToPath(new URL('.', import.meta.url))

// The bundle is embedded in the desktop program and served from its own URI scheme,
// so every asset address is relative to index.html.
export default defineConfig({
  base: './',
  plugins: [vue(), librariesPlugin(uiRoot)],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The web view is a current engine; no legacy transforms are needed.
    target: 'es2022',
    // One style sheet for the whole page, as the window loads it once.
    cssCodeSplit: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts'],
  },
})
