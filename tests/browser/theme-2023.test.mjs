import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import {
  configure,
  downloadBytes,
  launch,
  newContext,
  open,
  password,
  randomBytes,
  startServer,
} from './harness.mjs'
import { fileRoundTrip, hostileTextIsInert, retrieveFresh, textRoundTrip } from './shared-steps.mjs'

let server
let browser
let context
let page

before(async () => {
  server = await startServer()
  await configure(server.base, { themesSelect: 'themes/2023', background: '/assets/none.png' })
  browser = await launch()
  context = await newContext(browser, server.base)
  page = await context.newPage()
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

test('the chosen theme serves its page with the background in place', async () => {
  await open(page, server.base, '#/send')
  assert.ok(await page.getByRole('button', { name: '发送文本' }).isVisible())
  assert.match(await page.locator('body').getAttribute('style'), /url\('\/assets\/none\.png'\)/)
})

test('a shared text comes back in a fresh browser as soon as the code is typed', async () => {
  await open(page, server.base, '#/send')
  await textRoundTrip(server, browser, page, { submit: false })
})

test('a shared file downloads with the same bytes', async () => {
  await open(page, server.base, '#/send')
  await fileRoundTrip(server, browser, page, { submit: false })
})

test('a hostile text renders as Markdown with formulas and highlighting, and inert', async () => {
  await open(page, server.base, '#/send')
  const { context: fresh, page: other } = await hostileTextIsInert(server, browser, page, {
    submit: false,
  })
  const shown = other.getByTestId('shared-text')
  await shown.locator('strong').filter({ hasText: '粗体' }).waitFor()
  assert.equal(await shown.locator('.katex').count(), 1)
  assert.ok((await shown.locator('.hljs-keyword').count()) >= 1)
  assert.deepEqual(fresh.foreign, [])
  await fresh.close()
})

test('the console lists the server folder, shares a file from it and lists the shares', async () => {
  const local = path.join(server.workdir, 'data', 'local')
  fs.mkdirSync(local, { recursive: true })
  const bytes = randomBytes(40 * 1024 + 3)
  fs.writeFileSync(path.join(local, 'handbook.pdf'), bytes)
  fs.writeFileSync(path.join(local, 'old.txt'), 'old')

  await open(page, server.base, '#/admin')
  await page.getByLabel('管理员密码').fill(password)
  await page.getByRole('button', { name: '登录' }).click()
  await page.getByRole('link', { name: '服务器文件' }).click()
  const row = page.locator('tr[data-file="handbook.pdf"]')
  await row.waitFor()
  assert.ok((await row.textContent()).includes('40.00 KB'))

  page.once('dialog', (d) => d.accept())
  await page.locator('tr[data-file="old.txt"]').getByRole('button', { name: '删除' }).click()
  await page.locator('tr[data-file="old.txt"]').waitFor({ state: 'detached' })
  assert.equal(fs.existsSync(path.join(local, 'old.txt')), false)

  await row.getByRole('button', { name: '分享' }).click()
  const code = (await page.getByTestId('share-code').textContent()).trim()
  const { context: fresh, page: other } = await retrieveFresh(server, browser, code, {
    submit: false,
  })
  const got = await downloadBytes(other, () => other.getByTestId('download-link').click())
  assert.ok(got.bytes.equals(bytes))
  await fresh.close()

  await page.getByRole('link', { name: '文件列表' }).click()
  const share = page.locator(`tbody tr[data-code="${code}"]`)
  await share.waitFor()
  const again = await downloadBytes(page, () => share.getByRole('button', { name: '下载' }).click())
  assert.equal(again.name, 'handbook.pdf')
  assert.ok(again.bytes.equals(bytes))
})
