// Builds one theme: THEME names the app folder, OUT the folder that receives index.html and assets/.
import { fileURLToPath } from 'node:url'
import path from 'node:path'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const here = path.dirname(fileURLToPath(import.meta.url))
const theme = process.env.THEME ?? '2024'
const out = path.resolve(process.env.OUT ?? path.join(here, 'dist', theme))

export default defineConfig({
  root: path.join(here, theme),
  base: '/',
  plugins: [vue()],
  resolve: { alias: { '@common': path.join(here, 'common') } },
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
