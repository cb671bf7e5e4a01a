import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { after, before, test } from 'node:test'
import {
  adminToken,
  api,
  configure,
  downloadBytes,
  launch,
  newContext,
  open,
  password,
  programVersion,
  randomBytes,
  startServer,
} from './harness.mjs'
import {
  fileRoundTrip,
  hostileNamesDownload,
  hostileTextIsInert,
  readCode,
  retrieveFresh,
  shareHostileNames,
  textRoundTrip,
} from './shared-steps.mjs'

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

test('the chosen theme serves its page with the background and the version below', async () => {
  await open(page, server.base, '#/send')
  assert.ok(await page.getByRole('button', { name: '发送文本' }).isVisible())
  const footer = await page.locator('footer .version').innerText()
  assert.equal(footer, `Stashly ${programVersion()}`)
  assert.match(await page.locator('body').getAttribute('style'), /url\('\/assets\/none\.png'\)/)
})

test('a shared text comes back in a fresh browser as soon as the code is typed', async () => {
  await open(page, server.base, '#/send')
  await textRoundTrip(server, browser, page, { by: 'type' })
})

test('a shared file downloads with the same bytes through its link', async () => {
  await open(page, server.base, '#/send')
  await fileRoundTrip(server, browser, page, { by: 'link' })
})

test('a hostile text renders as Markdown with formulas and highlighting, and inert', async () => {
  await open(page, server.base, '#/send')
  const { context: fresh, page: other } = await hostileTextIsInert(server, browser, page, {
    by: 'link',
  })
  const shown = other.getByTestId('shared-text')
  await shown.locator('strong').filter({ hasText: '粗体' }).waitFor()
  await shown.locator('.katex').first().waitFor() // formulas in sight are typeset once shown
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
    by: 'link',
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

test('a shared file offers a command line that fetches it, whatever its name', async () => {
  await open(page, server.base, '#/send')
  const name = `it's $(touch pwned) "q";\`id\` &x.bin`
  const bytes = randomBytes(64 * 1024 + 5)
  await page.setInputFiles('input[type=file]', {
    name,
    mimeType: 'application/octet-stream',
    buffer: bytes,
  })
  await page.getByRole('button', { name: '发送文件' }).click()
  const code = await readCode(page)
  const command = await page.getByTestId('curl-command').inputValue()
  assert.ok(command.startsWith('curl -L -o '), command)
  assert.ok(command.endsWith(`'${server.base}/share/select?code=${code}'`), command)

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'stashly-curl-'))
  try {
    execFileSync('sh', ['-c', command], { cwd: dir, stdio: 'pipe' })
    // The name as the service got it: form encoding writes a double quote as %22.
    const saved = name.replaceAll('"', '%22')
    assert.deepEqual(fs.readdirSync(dir), [saved])
    assert.ok(fs.readFileSync(path.join(dir, saved)).equals(bytes), 'fetched bytes differ')
  } finally {
    fs.rmSync(dir, { recursive: true, force: true })
  }

  await open(page, server.base, '#/send')
  await page.getByLabel('发送文本').fill('no file, no command')
  await page.getByRole('button', { name: '发送文本' }).click()
  await readCode(page)
  assert.equal(await page.getByTestId('curl-command').count(), 0)
})

test('hostile file names come back whole through the link and the console', async () => {
  const shared = await shareHostileNames(server.base)
  await hostileNamesDownload(server, browser, shared, { by: 'type' })

  await open(page, server.base, '#/admin')
  if (await page.getByLabel('管理员密码').count()) {
    await page.getByLabel('管理员密码').fill(password)
    await page.getByRole('button', { name: '登录' }).click()
  }
  await page.getByRole('link', { name: '文件列表' }).click()
  for (const { code, stored, bytes } of shared) {
    const row = page.locator(`tbody tr[data-code="${code}"]`)
    await row.waitFor()
    const got = await downloadBytes(page, () => row.getByRole('button', { name: '下载' }).click())
    assert.equal(got.name, stored)
    assert.ok(got.bytes.equals(bytes), `bytes of ${stored}`)
  }
})

test("the console shows expiry times in the browser's own zone", async () => {
  const token = await adminToken(server.base)
  const r = await api(server.base, 'GET', '/admin/file/list?size=1', undefined, token)
  const record = r.detail.data[0]
  const updated = await api(
    server.base,
    'PATCH',
    '/admin/file/update',
    { id: record.id, expired_at: '2030-01-02T03:04:00Z' },
    token,
  )
  assert.equal(updated.code, 200, JSON.stringify(updated))

  const kolkata = await newContext(browser, server.base, { timezoneId: 'Asia/Kolkata' })
  const other = await kolkata.newPage()
  await open(other, server.base, '#/admin')
  await other.getByLabel('管理员密码').fill(password)
  await other.getByRole('button', { name: '登录' }).click()
  await other.getByRole('link', { name: '文件列表' }).click()
  const row = other.locator(`tbody tr[data-code="${record.code}"]`)
  await row.waitFor()
  assert.equal(await row.locator('td[data-label="过期时间"]').textContent(), '2030-01-02 08:34')
  await kolkata.close()
})

test('site texts and the background show as the administrator wrote them', async () => {
  const texts = {
    name: 'A&B <x> "q"',
    description: `d"><script>window.__pwned=1</script>`,
    keywords: "k'1, <k2>",
    background: "/assets/a'b(c);x.png",
  }
  await configure(server.base, texts)
  await open(page, server.base, '#/send')
  assert.equal(await page.title(), texts.name)
  const meta = (n) => page.locator(`meta[name="${n}"]`).getAttribute('content')
  assert.equal(await meta('description'), texts.description)
  assert.equal(await meta('keywords'), texts.keywords)
  assert.equal(await page.evaluate(() => window.__pwned), undefined)
  const style = await page.evaluate(() => {
    const s = getComputedStyle(document.body)
    return { image: s.backgroundImage, opacity: s.getPropertyValue('--card-opacity').trim() }
  })
  assert.equal(style.image, `url("${server.base}/assets/a'b(c);x.png")`)
  assert.equal(style.opacity, '0.9')
})
