// Lint for the front end: ESLint's, typescript-eslint's and the Vue plug-in's recommended rules.
// Layout is Prettier's alone (.prettierrc), so the rules that overlap with it are switched off.
import js from '@eslint/js'
import prettier from 'eslint-config-prettier'
import vue from 'eslint-plugin-vue'
import { defineConfig } from 'eslint/config'
import tseslint from 'typescript-eslint'

export default defineConfig(
  { ignores: ['dist/', 'node_modules/', 'test-results/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  vue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  {
    files: ['**/*.ts', '**/*.vue'],
    rules: {
      // The type checker (vue-tsc) already knows every global of the browser and of Node.
      'no-undef': 'off',
      // The pages are named by what they show, one word each (Overview, Jobs, About).
      'vue/multi-word-component-names': 'off',
    },
  },
  {
    // The tests declare the small components they mount next to the test that mounts them.
    files: ['tests/**'],
    rules: { 'vue/one-component-per-file': 'off' },
  },
  {
    // The account filter's prop is the page's filter state (refs), which its select writes on purpose.
    files: ['src/components/AccountSelect.vue'],
    rules: { 'vue/no-mutating-props': 'off' },
  },
  prettier,
)
