// Builds one theme: THEME names the app folder, OUT the folder that receives index.html and assets/.
import { fileURLToPath } from 'node:url'
import path from 'node:path'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const here = path.dirname(fileURLToPath(import.meta.url))
const theme = process.env.THEME ?? '2024'
const out = path.resolve(process.env.OUT ?? path.join(here, 'dist', theme))
// The program's version (the CMake project's), shown in the footer; the CMake build sets it.
const version = process.env.STASHLY_VERSION || 'dev'

export default defineConfig({
  root: path.join(here, theme),
  base: '/',
  plugins: [vue()],
  define: {
    __STASHLY_VERSION__: JSON.stringify(version),
    // vue-i18n: the Composition API only, no global components, no devtools hooks, and no
    // message-format compiler (common/i18n.ts brings a small one).
    __VUE_I18N_FULL_INSTALL__: false,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
    __INTLIFY_DROP_MESSAGE_COMPILER__: true,
  },
  resolve: {
    alias: {
      '@common': path.join(here, 'common'),
    },
  },
  logLevel: 'warn',
  build: {
    outDir: out,
    emptyOutDir: true,
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1024,
    reportCompressedSize: false,
  },
})
