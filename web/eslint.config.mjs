// Lints both themes, their common code and the build scripts: the recommended JavaScript,
// TypeScript and Vue rules, with every rule about layout left to Prettier.
import js from '@eslint/js'
import prettier from 'eslint-config-prettier/flat'
import { defineConfig, globalIgnores } from 'eslint/config'
import vue from 'eslint-plugin-vue'
import globals from 'globals'
import tseslint from 'typescript-eslint'

function climbingTo(prefix) {
  const regex = '^(\\.\\./)+' + prefix
  return ['error', { patterns: [{ regex, message: 'Import web/common through @common/.' }] }]
}

export default defineConfig([
  globalIgnores(['dist/']),
  js.configs.recommended,
  tseslint.configs.recommended,
  vue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
    // The scripts of the components are TypeScript too: the same core rules step aside for the
    // compiler's checks (undefined names among them) as in the .ts files.
    rules: tseslint.configs.eslintRecommended.rules,
  },
  {
    files: ['*.mjs'],
    languageOptions: { globals: globals.node },
  },
  // web/common is reached through its alias, from the themes and from within itself alike.
  { files: ['2023/**', '2024/**'], rules: { 'no-restricted-imports': climbingTo('common/') } },
  { files: ['common/**'], rules: { 'no-restricted-imports': climbingTo('') } },
  prettier,
])
