// Shared fixtures of the browser tests: the real server in a temporary working directory, a
// headless Chromium, and small API helpers for setting the server up.
import { execFileSync, spawn } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { chromium } from 'playwright-core'

export const password = 'pw-' + crypto.randomBytes(9).toString('hex')

// What BUILD_DIR/stashly --version names ("1.0.0"): the version the pages' footers show.
export function programVersion() {
  const binary = path.resolve(process.env.STASHLY_BUILD_DIR ?? '.', 'stashly')
  return execFileSync(binary, ['--version'])
    .toString()
    .trim()
    .replace(/^stashly /, '')
}

// Starts BUILD_DIR/stashly in a fresh directory on a port of the system's choosing.
export async function startServer() {
  const buildDir = process.env.STASHLY_BUILD_DIR
  if (!buildDir) throw new Error('STASHLY_BUILD_DIR is not set')
  const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'stashly-browser-'))
  const child = spawn(path.resolve(buildDir, 'stashly'), [], {
    cwd: workdir,
    env: { ...process.env, STASHLY_PORT: '0', STASHLY_ADMIN_PASSWORD: password },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let log = ''
  let requests = '' // the request lines, kept for telling what happened when the server ends early
  child.stdout.on('data', (d) => {
    requests = (requests + d).slice(-8000)
  })
  let stopping = false
  child.on('exit', (code, signal) => {
    if (stopping) return
    console.error(
      `the server ended by itself (exit status ${code}, signal ${signal});` +
        ` its log:\n${log}\nits last requests:\n${requests}`,
    )
  })
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${log}`)), 20000)
    child.stderr.on('data', (d) => {
      log += d
      const m = /0\.0\.0\.0:(\d+)/.exec(log)
      if (m) {
        clearTimeout(timer)
        resolve(Number(m[1]))
      }
    })
    child.on('exit', (code) => reject(new Error(`server exited with ${code}:\n${log}`)))
  })
  const base = `http://127.0.0.1:${port}`
  return {
    base,
    workdir,
    log: () => log,
    async stop() {
      stopping = true
      child.kill('SIGKILL')
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)))
      fs.rmSync(workdir, { recursive: true, force: true })
    },
  }
}

export async function api(base, method, p, body, token) {
  const headers = { 'Content-Type': 'application/json' }
  if (token) headers.Authorization = `Bearer ${token}`
  const res = await fetch(base + p, { method, headers, body: body && JSON.stringify(body) })
  return res.json()
}

export async function adminToken(base) {
  const r = await api(base, 'POST', '/admin/login', { password })
  if (r.code !== 200) throw new Error(`login failed: ${JSON.stringify(r)}`)
  return r.detail.token
}

// Changes settings through the console's endpoints.
export async function configure(base, changes) {
  const token = await adminToken(base)
  const current = await api(base, 'GET', '/admin/config/get', undefined, token)
  const r = await api(
    base,
    'PATCH',
    '/admin/config/update',
    { ...current.detail, ...changes },
    token,
  )
  if (r.code !== 200) throw new Error(`config update failed: ${JSON.stringify(r)}`)
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox'],
  })
}

// A fresh browser context whose pages may talk to `base` only; anything else is recorded in
// `foreign` and refused. The browser prefers Chinese unless `options.locale` says otherwise.
export async function newContext(browser, base, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, locale: 'zh-CN', ...options })
  context.english = /^en\b/.test(options.locale ?? '')
  context.foreign = []
  await context.route('**/*', (route) => {
    const url = route.request().url()
    if (url.startsWith(base + '/') || url.startsWith('data:') || url.startsWith('blob:')) {
      return route.continue()
    }
    context.foreign.push(url)
    return route.abort()
  })
  return context
}

// Opens a view of the page once the public settings have been read. The notice shows on the first
// page a context opens and never again for the same title and content, except that a page opened
// with a code in its address ("#/?code=…", a share's link) shows the share and no notice: all of
// this is checked here.
export async function open(page, base, hash = '#/') {
  const context = page.context()
  const config = page.waitForResponse(
    (r) => r.url() === base + '/' && r.request().method() === 'POST',
  )
  await page.goto('about:blank') // so a change of the hash alone still loads the page afresh
  await page.goto(`${base}/${hash}`)
  await config
  const notice = page.locator('dialog.notice[open]')
  const linked = /[?&]code=/.test(hash)
  if (!context.noticed && !linked) {
    context.noticed = true
    await notice.getByRole('button', { name: context.english ? 'Got it' : '知道了' }).click()
  } else {
    await nextFrames(page)
    if (await notice.count()) {
      throw new Error(
        linked ? 'the notice stood in front of a linked share' : 'the notice showed again',
      )
    }
  }
  await notice.waitFor({ state: 'detached' })
}

// Resolves once the page has drawn two more frames, so whatever the last answer changed shows.
export async function nextFrames(page) {
  await page.evaluate(
    () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
  )
}

// The fingerprint a chunked upload declares for a file over 10 MiB: SHA-256 of the first and last
// 5 MiB and a 16-byte field with the size in decimal digits.
export function fingerprint(bytes) {
  const five = 5 * 1024 * 1024
  const size = Buffer.alloc(16)
  size.write(String(bytes.length), 'ascii')
  const h = crypto.createHash('sha256')
  h.update(bytes.subarray(0, five))
    .update(bytes.subarray(bytes.length - five))
    .update(size)
  return h.digest('hex')
}

export function randomBytes(n) {
  return crypto.randomBytes(n)
}

export async function downloadBytes(page, trigger) {
  const [download] = await Promise.all([page.waitForEvent('download'), trigger()])
  const file = await download.path()
  return { name: download.suggestedFilename(), bytes: fs.readFileSync(file) }
}
