import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import {
  adminToken,
  api,
  configure,
  launch,
  newContext,
  open,
  password,
  programVersion,
  randomBytes,
  downloadBytes,
  fingerprint,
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

// `promise`, or a failure naming `what` once `ms` have passed without it.
function within(promise, ms, what) {
  let timer
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${ms} ms`)), ms)
  })
  return Promise.race([promise, late]).finally(() => clearTimeout(timer))
}

let server
let browser
let context
let page
let shares = 0

before(async () => {
  server = await startServer()
  browser = await launch()
  context = await newContext(browser, server.base)
  page = await context.newPage()
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

test('the default theme serves its page with the site name as title and the version below', async () => {
  await open(page, server.base, '#/send')
  assert.equal(await page.title(), '请自己起一个网站名')
  assert.ok(await page.getByRole('button', { name: '分享' }).isVisible())
  const footer = await page.locator('footer .version').innerText()
  assert.equal(footer, `Stashly ${programVersion()}`)
})

test('a shared text comes back in a fresh browser', async () => {
  await open(page, server.base, '#/send')
  await textRoundTrip(server, browser, page, { by: 'submit' })
  shares++
})

test('a shared file downloads with the same bytes through its link', async () => {
  await open(page, server.base, '#/send')
  await fileRoundTrip(server, browser, page, { by: 'link' })
  shares++
})

test('a hostile text shows inert', async () => {
  await open(page, server.base, '#/send')
  const { context: fresh, page: other } = await hostileTextIsInert(server, browser, page, {
    by: 'link',
  })
  assert.equal(await other.getByTestId('shared-text').evaluate((el) => el.tagName), 'PRE')
  await fresh.close()
  shares++
})

test('a file over the size limit is refused in the page', async () => {
  await configure(server.base, { uploadSize: 1024 })
  await open(page, server.base, '#/send')
  let sent = false
  page.on('request', (r) => (sent ||= r.url().includes('/share/file/')))
  await page.setInputFiles('input[type=file]', {
    name: 'big.bin',
    mimeType: 'application/octet-stream',
    buffer: randomBytes(2048),
  })
  await page.getByRole('button', { name: '分享' }).click()
  await page.getByRole('alert').filter({ hasText: '文件大小超过限制' }).waitFor()
  assert.equal(sent, false)
  await configure(server.base, { uploadSize: 10485760 })
})

test('a chunked upload interrupted by a reload resumes with the missing chunks only, and says so', async () => {
  await configure(server.base, { enableChunk: 1, uploadSize: 64 * 1024 * 1024 })
  const bytes = randomBytes(12 * 1024 * 1024)
  const file = { name: 'big-archive.bin', mimeType: 'application/octet-stream', buffer: bytes }
  await open(page, server.base, '#/send')

  // The second and third chunks never arrive: they are cut off on their way (all three go at
  // once) and the page is reloaded.
  const later = /\/chunk\/upload\/chunk\/[^/]+\/[12]$/
  const held = []
  let bothHeld
  const heldBoth = new Promise((resolve) => (bothHeld = resolve))
  await page.route(later, (route) => {
    held.push(route)
    if (held.length === 2) bothHeld()
  })
  await page.setInputFiles('input[type=file]', file)
  const first = page.waitForResponse((r) => /\/chunk\/upload\/chunk\/[^/]+\/0$/.test(r.url()))
  await page.getByRole('button', { name: '分享' }).click()
  assert.equal((await first).status(), 200)
  await within(heldBoth, 20000, 'the second and third chunks went out at once')
  for (const route of held) await route.abort() // before unrouting, which would let them through
  await page.getByRole('alert').filter({ hasText: '网络错误' }).waitFor()
  await page.unroute(later)
  await open(page, server.base, '#/send')

  const sent = []
  page.on('request', (r) => {
    const m = /\/chunk\/upload\/chunk\/[^/]+\/(\d+)$/.exec(r.url())
    if (m) sent.push(Number(m[1]))
  })
  const init = page.waitForResponse((r) => r.url().endsWith('/chunk/upload/init/'))
  await page.setInputFiles('input[type=file]', file)
  await page.getByRole('button', { name: '分享' }).click()
  const initResponse = await init
  assert.equal(JSON.parse(initResponse.request().postData()).file_hash, fingerprint(bytes))
  const opened = await initResponse.json()
  assert.deepEqual(opened.detail.uploaded_chunks, [0])
  const code = await readCode(page)
  assert.deepEqual(sent.sort(), [1, 2])
  // 5 of the 12 MiB were there already.
  await page.getByRole('status').filter({ hasText: '已续传 41%' }).waitFor()
  shares++

  const { context: fresh, page: other } = await retrieveFresh(server, browser, code, {
    by: 'submit',
  })
  const got = await downloadBytes(other, () => other.getByTestId('download-link').click())
  assert.ok(got.bytes.equals(bytes), 'the merged file differs from the original')
  await fresh.close()
  await configure(server.base, { enableChunk: 0, uploadSize: 10485760 })
})

test('a chunked upload keeps three chunks in flight, and the file arrives whole in any order', async () => {
  await configure(server.base, { enableChunk: 1, uploadSize: 64 * 1024 * 1024 })
  const bytes = randomBytes(17 * 1024 * 1024) // four chunks
  await open(page, server.base, '#/send')
  const chunk = /\/chunk\/upload\/chunk\/[^/]+\/(\d+)$/
  const held = [] // the first three, held until all three are there
  const sent = []
  let inFlight = 0
  let most = 0
  let threeHeld
  const heldThree = new Promise((resolve) => (threeHeld = resolve))
  await page.route(chunk, (route) => {
    most = Math.max(most, ++inFlight)
    sent.push(Number(chunk.exec(route.request().url())[1]))
    if (held.length === 3) return route.continue()
    held.push(route)
    if (held.length === 3) threeHeld()
  })
  page.on('requestfinished', (r) => chunk.test(r.url()) && inFlight--)
  page.on('requestfailed', (r) => chunk.test(r.url()) && inFlight--)
  await page.setInputFiles('input[type=file]', {
    name: 'four-chunks.bin',
    mimeType: 'application/octet-stream',
    buffer: bytes,
  })
  await page.getByRole('button', { name: '分享' }).click()
  await within(heldThree, 20000, 'three chunks went out at once')
  // A fourth request would go out now if the page did not wait for one of the three.
  await page.waitForTimeout(500)
  assert.deepEqual([...sent].sort(), [0, 1, 2])
  // The server gets them last to first.
  for (const route of [...held].reverse()) {
    const answered = page.waitForResponse((r) => r.url() === route.request().url())
    await route.continue()
    await answered
  }
  const code = await readCode(page)
  assert.deepEqual(sent, [0, 1, 2, 3])
  assert.equal(most, 3)
  await page.unroute(chunk)
  shares++

  const { context: fresh, page: other } = await retrieveFresh(server, browser, code, {
    by: 'submit',
  })
  const got = await downloadBytes(other, () => other.getByTestId('download-link').click())
  assert.ok(got.bytes.equals(bytes), 'the merged file differs from the original')
  await fresh.close()
  await configure(server.base, { enableChunk: 0, uploadSize: 10485760 })
})

test('the console signs in, counts, edits and deletes shares, and renames the site', async () => {
  await open(page, server.base, '#/admin')
  assert.match(page.url(), /#\/login$/)
  await page.getByLabel('管理员密码').fill('wrong')
  await page.getByRole('button', { name: '登录' }).click()
  await page.getByRole('alert').filter({ hasText: '密码错误' }).waitFor()
  await page.getByLabel('管理员密码').fill(password)
  await page.getByRole('button', { name: '登录' }).click()
  assert.equal(await page.getByTestId('total-files').textContent(), String(shares))

  await page.getByRole('link', { name: '文件管理' }).click()
  const rows = page.locator('tbody tr[data-code]')
  await rows.first().waitFor()
  assert.equal(await rows.count(), shares)
  const oldCode = await rows.first().getAttribute('data-code')
  await rows.first().getByRole('button', { name: '编辑' }).click()
  await page.getByLabel('取件码', { exact: true }).fill('QQ7Q7')
  await page.getByRole('button', { name: '保存' }).click()
  await page.locator('tbody tr[data-code="QQ7Q7"]').waitFor()
  assert.equal(await page.locator(`tbody tr[data-code="${oldCode}"]`).count(), 0)

  page.once('dialog', (d) => d.accept())
  await page.locator('tbody tr[data-code="QQ7Q7"]').getByRole('button', { name: '删除' }).click()
  await page.locator('tbody tr[data-code="QQ7Q7"]').waitFor({ state: 'detached' })
  assert.equal(await rows.count(), shares - 1)

  await page.getByRole('link', { name: '系统设置' }).click()
  await page.getByLabel('网站名称').fill('小站快传')
  await page.getByRole('button', { name: '保存设置' }).click()
  await page.getByRole('status').filter({ hasText: '保存成功' }).waitFor()
  await open(page, server.base, '#/')
  assert.equal(await page.title(), '小站快传')
})

test('hostile file names download under their own names', async () => {
  const shared = await shareHostileNames(server.base)
  await hostileNamesDownload(server, browser, shared, { by: 'link' })
})

test("the console edits an expiry in the browser's own zone and keeps it otherwise", async () => {
  const token = await adminToken(server.base)
  const record = async (code) => {
    const r = await api(server.base, 'GET', '/admin/file/list?size=-1', undefined, token)
    return r.detail.data.find((d) => d.code === code)
  }
  const newYork = await newContext(browser, server.base, { timezoneId: 'America/New_York' })
  const other = await newYork.newPage()
  await open(other, server.base, '#/admin')
  await other.getByLabel('管理员密码').fill(password)
  await other.getByRole('button', { name: '登录' }).click()
  await other.getByRole('link', { name: '文件管理' }).click()
  const first = other.locator('tbody tr[data-code]').first()
  await first.waitFor()
  const code = await first.getAttribute('data-code')
  const before = await record(code)

  await first.getByRole('button', { name: '编辑' }).click()
  const field = other.getByLabel('过期时间')
  assert.equal(await field.inputValue(), toNewYorkInput(before.expired_at))
  await other.getByLabel('文件名').fill('renamed')
  await other.getByRole('button', { name: '保存' }).click()
  await other.getByRole('status').filter({ hasText: '修改成功' }).waitFor()
  assert.equal((await record(code)).expired_at, before.expired_at)

  const row = other.locator(`tbody tr[data-code="${code}"]`)
  await row.getByRole('button', { name: '编辑' }).click()
  await field.fill('2030-01-02T03:04')
  await other.getByRole('button', { name: '保存' }).click()
  await other.getByRole('status').filter({ hasText: '修改成功' }).waitFor()
  await row.locator('td[data-label="过期时间"]').filter({ hasText: '2030-01-02 03:04' }).waitFor()
  assert.equal(Date.parse((await record(code)).expired_at), Date.UTC(2030, 0, 2, 8, 4))
  await newYork.close()
})

test('the site name and description show as the administrator wrote them', async () => {
  const texts = { name: 'A&B <x> "q"', description: `d"><script>window.__pwned=1</script>` }
  await configure(server.base, texts)
  await open(page, server.base, '#/send')
  assert.equal(await page.title(), texts.name)
  const description = page.locator('meta[name="description"]')
  assert.equal(await description.getAttribute('content'), texts.description)
  assert.equal(await page.evaluate(() => window.__pwned), undefined)
})

// "YYYY-MM-DDTHH:MM" of a moment in New York, as a datetime-local field there shows it.
function toNewYorkInput(rfc3339) {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat('en-CA', {
      timeZone: 'America/New_York',
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    })
      .formatToParts(new Date(rfc3339))
      .map((p) => [p.type, p.value]),
  )
  return `${parts.year}-${parts.month}-${parts.day}T${parts.hour}:${parts.minute}`
}
