import { defineConfig } from 'vitest/config'

// Browser walks: Debian's chromium driven by playwright-core against the built dist/.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // One chromium at a time keeps a loaded machine from starving the walks.
    fileParallelism: false,
  },
})
