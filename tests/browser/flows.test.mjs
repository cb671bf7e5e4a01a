// How sending and retrieving go in both themes, on a phone and on a desktop screen: a share's
// link opens it at once, the result and the progress stay in sight, uploads can be cancelled and
// ask before the page is left, a refused lookup waits its time, and big texts are measured and
// bounded as the service bounds them. Each test is a table of themes, screen sizes and ways.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import {
  adminToken,
  api,
  configure,
  launch,
  newContext,
  nextFrames,
  open,
  randomBytes,
  startServer,
} from './harness.mjs'
import { isLookup, readCode } from './shared-steps.mjs'

// Puts `text` into a text field at once, as pasting does (typing a long text takes too long).
async function paste(field, text) {
  await field.evaluate((el, t) => {
    el.value = t
    el.dispatchEvent(new Event('input', { bubbles: true }))
  }, text)
}

const sizes = [
  { name: 'phone', options: { viewport: { width: 390, height: 844 }, isMobile: true } },
  { name: 'desktop', options: { viewport: { width: 1280, height: 800 } } },
]

// What differs between the themes' pages.
const themes = [
  {
    name: '2023',
    select: 'themes/2023',
    async typeText(page, text) {
      await paste(page.getByLabel('发送文本'), text)
    },
    async shareText(page, text) {
      await this.typeText(page, text)
      await page.getByRole('button', { name: '发送文本' }).click()
    },
    async shareFile(page, file) {
      await page.setInputFiles('input[type=file]', file)
      await page.getByRole('button', { name: '发送文件' }).click()
    },
    // Looked up at the fifth character.
    async lookUp(page, code) {
      await page.getByLabel('取件码').fill(code.slice(0, 4))
      await page.getByLabel('取件码').pressSequentially(code.slice(4))
    },
  },
  {
    name: '2024',
    select: 'themes/2024',
    async typeText(page, text) {
      await page.getByRole('tab', { name: '文本' }).click()
      await paste(page.getByLabel('文本内容'), text)
    },
    async shareText(page, text) {
      await this.typeText(page, text)
      await page.getByRole('button', { name: '分享' }).click()
    },
    async shareFile(page, file) {
      await page.setInputFiles('input[type=file]', file)
      await page.getByRole('button', { name: '分享' }).click()
    },
    async lookUp(page, code) {
      await page.getByLabel('取件码').fill(code)
      await page.getByLabel('取件码').press('Enter')
    },
  },
]

let server
let browser
let addresses = 0

before(async () => {
  server = await startServer()
  browser = await launch()
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

// A browser of its own, seen by the service at an address of its own (the service believes
// X-Real-IP from loopback), so that no test meets the limits another one reached.
async function freshPage(options = {}) {
  const headers = { 'X-Real-IP': `198.51.100.${++addresses}` }
  const context = await newContext(browser, server.base, { ...options, extraHTTPHeaders: headers })
  const page = await context.newPage()
  return { context, page }
}

// Waits until the whole of `locator` is inside the window (give or take the fraction of a pixel
// that scrolling rounds), and fails with where it is if not.
async function waitInView(locator, what) {
  const inside = (el) => {
    const r = el.getBoundingClientRect()
    return r.top > -1 && r.left > -1 && r.bottom < innerHeight + 1 && r.right < innerWidth + 1
  }
  const handle = await locator.elementHandle()
  const within = await locator
    .page()
    .waitForFunction(inside, handle, { timeout: 5000 })
    .then(() => true)
    .catch((e) => (e.name === 'TimeoutError' ? false : Promise.reject(e)))
  if (!within) {
    const box = await handle.evaluate((el) => JSON.stringify(el.getBoundingClientRect()))
    const height = await handle.evaluate(() => innerHeight)
    assert.fail(`${what} is not in sight in a window ${height} high: ${box}`)
  }
}

async function chooseLifetime(page, { style, value }) {
  await page.getByLabel('有效期方式').selectOption(style)
  if (value !== undefined) await page.locator('#expire-value').fill(String(value))
}

async function shareRecord(code) {
  const token = await adminToken(server.base)
  const r = await api(server.base, 'GET', '/admin/file/list?size=-1', undefined, token)
  return r.detail.data.find((d) => d.code === code)
}

// The result's lifetime says what the service recorded: "有效期至 YYYY-MM-DD HH:MM" in the
// browser's zone (this machine's), and the count for a count.
function checkLifetime(shown, record, lifetime) {
  if (lifetime.style === 'forever') {
    assert.equal(shown, '永久有效')
    assert.equal(record.expired_at, null)
    return
  }
  const m = /有效期至 (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d)$/.exec(shown)
  assert.ok(m, shown)
  const at = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]).getTime()
  assert.ok(Math.abs(Date.parse(record.expired_at) - at) < 61_000, `${shown} ${record.expired_at}`)
  if (lifetime.style === 'count') {
    assert.match(shown, new RegExp(`^可取 ${lifetime.value} 次，`))
    assert.equal(record.expired_count, lifetime.value)
  }
}

for (const theme of themes) {
  describe(`theme ${theme.name}`, () => {
    before(() => configure(server.base, { themesSelect: theme.select }))

    const results = [
      { size: sizes[0], kind: 'text', lifetime: { style: 'count', value: 1 } },
      { size: sizes[0], kind: 'file', lifetime: { style: 'hour', value: 2 } },
      { size: sizes[1], kind: 'text', lifetime: { style: 'forever' } },
      { size: sizes[1], kind: 'file', lifetime: { style: 'day', value: 3 } },
    ]
    for (const { size, kind, lifetime } of results) {
      test(`${size.name}: a new ${kind} share shows its code, lifetime, link and QR code in sight, and its link opens it at once`, async () => {
        const { context, page } = await freshPage(size.options)
        await open(page, server.base, '#/send')
        await chooseLifetime(page, lifetime)
        const text = `共享文本 ${Date.now()}`
        const file = { name: '季度报告.bin', mimeType: 'application/octet-stream' }
        file.buffer = randomBytes(50 * 1024)
        if (kind === 'text') await theme.shareText(page, text)
        else await theme.shareFile(page, file)
        const code = await readCode(page)
        await page.locator('img.qr').evaluate((img) => img.decode())
        await waitInView(page.getByTestId('share-result'), 'the result')
        const record = await shareRecord(code)
        checkLifetime(await page.getByTestId('share-expiry').textContent(), record, lifetime)

        // Opened from the link (which the QR code holds too): one lookup, nothing in front.
        const link = (await page.getByTestId('share-link').textContent()).trim()
        const { context: other, page: reader } = await freshPage(size.options)
        const lookups = []
        reader.on('request', (r) => isLookup(r) && lookups.push(r.url()))
        await open(reader, server.base, link.slice(`${server.base}/`.length))
        await reader.locator('.retrieved').waitFor()
        if (kind === 'text') {
          await reader.getByTestId('shared-text').filter({ hasText: text }).waitFor()
        } else {
          const name = await reader.locator('.retrieved .name').textContent()
          assert.equal(name, file.name)
        }
        await nextFrames(reader)
        assert.equal(lookups.length, 1)
        assert.deepEqual(context.foreign, [])
        await other.close()
        await context.close()
      })
    }

    const uploads = theme.name === '2024' ? ['direct', 'chunked'] : ['direct']
    for (const size of sizes) {
      for (const way of uploads) {
        test(`${size.name}: a ${way} upload keeps its progress in sight, asks before the page is left, and is cancelled`, async () => {
          const chunked = way === 'chunked'
          await configure(server.base, {
            enableChunk: chunked ? 1 : 0,
            uploadSize: chunked ? 64 * 1024 * 1024 : 10485760,
          })
          const { context, page } = await freshPage(size.options)
          await open(page, server.base, '#/send')
          const bytes = randomBytes(chunked ? 6 * 1024 * 1024 : 2 * 1024 * 1024)
          let hold
          const held = new Promise((resolve) => (hold = resolve))
          await page.route(chunked ? '**/chunk/upload/chunk/*/0' : '**/share/file/', (r) => hold(r))
          const opened = chunked
            ? page.waitForResponse((r) => r.url().endsWith('/chunk/upload/init/'))
            : null
          await theme.shareFile(page, { name: 'held.bin', mimeType: 'text/plain', buffer: bytes })
          const route = await held

          const progress = page.getByTestId('upload-progress')
          await progress.waitFor()
          for (const y of [0, 1e6, 0]) {
            await page.evaluate((top) => scrollTo(0, top), y)
            await nextFrames(page)
            await waitInView(progress, `the progress with the page scrolled to ${y}`)
          }

          const asked = new Promise((resolve) =>
            page.once('dialog', (d) => {
              resolve(d.type())
              d.dismiss()
            }),
          )
          await page.close({ runBeforeUnload: true })
          assert.equal(await asked, 'beforeunload')
          assert.equal(page.isClosed(), false)

          const dropped = chunked ? page.waitForRequest((r) => r.method() === 'DELETE') : null
          await page.getByRole('button', { name: '取消上传' }).click()
          await page.getByRole('alert').filter({ hasText: '上传已取消' }).waitFor()
          assert.equal(await progress.count(), 0)
          await route.abort().catch(() => {}) // the browser gave the request up already
          if (chunked) {
            const id = (await (await opened).json()).detail.upload_id
            const request = await dropped
            assert.equal(new URL(request.url()).pathname, `/chunk/upload/${id}`)
            assert.equal((await request.response()).status(), 200)
            const status = await api(server.base, 'GET', `/chunk/upload/status/${id}`)
            assert.equal(status.code, 404)
          }

          let askedAgain = false
          page.on('dialog', (d) => {
            askedAgain = true
            d.dismiss()
          })
          const closed = page.waitForEvent('close')
          await page.close({ runBeforeUnload: true })
          await closed
          assert.equal(askedAgain, false)
          await context.close()
        })
      }
    }

    for (const way of ['typed', 'link']) {
      test(`a refused lookup of a ${way} code counts down and sends nothing until the wait is over`, async () => {
        const { context, page } = await freshPage()
        await page.clock.install()
        const lookups = []
        page.on('request', (r) => isLookup(r) && lookups.push(r))
        await open(page, server.base, '#/')
        const missing = page.waitForResponse((r) => isLookup(r.request()))
        await theme.lookUp(page, '00000')
        assert.equal((await missing).status(), 404)
        await page.getByRole('alert').filter({ hasText: '文件不存在' }).waitFor()

        // The service now refuses this address for a minute from the failure.
        const refused = page.waitForResponse((r) => isLookup(r.request()))
        if (way === 'typed') await theme.lookUp(page, '11111')
        else await open(page, server.base, '#/?code=11111')
        assert.equal((await refused).status(), 423)
        const wait = page.getByTestId('lookup-wait')
        const seconds = Number(/(\d+) 秒后/.exec(await wait.textContent())[1])
        assert.ok(seconds > 50 && seconds <= 60, `${seconds} seconds`)

        // Asked again, by typing or by a link, while the wait lasts: nothing is sent.
        if (way === 'typed') await theme.lookUp(page, '22222')
        else await open(page, server.base, '#/?code=22222')
        await wait.waitFor()
        await nextFrames(page)
        await page.clock.runFor(50_000)
        assert.equal(lookups.length, 2)
        assert.match(await wait.textContent(), /\d+ 秒后/)

        // Once it is over, the lookup asked for goes out, once.
        const retried = page.waitForRequest((r) => isLookup(r))
        await page.clock.runFor(11_000)
        await retried
        await nextFrames(page)
        assert.equal(lookups.length, 3)
        assert.equal(JSON.parse(lookups[2].postData()).code, '22222')
        await context.close()
      })
    }

    test('a text is measured as it is typed and refused in the page past the most the service takes', async () => {
      const { context, page } = await freshPage()
      await open(page, server.base, '#/send')
      // 20 bytes a line as the form carries it: a line break goes as CR LF.
      const line = '第一行 line😀\n'
      const most = 227328
      const atLimit = line.repeat(Math.floor(most / 20)) + 'x'.repeat(most % 20)
      const texts = []
      page.on('request', (r) => r.url().endsWith('/share/text/') && texts.push(r))

      await theme.shareText(page, atLimit + 'y')
      const size = page.getByTestId('text-size')
      assert.match(await size.textContent(), /^222\.00 KB \/ 222\.00 KB，超出上限/)
      await page.getByRole('alert').filter({ hasText: '内容过多,建议采用文件形式' }).waitFor()
      assert.equal(texts.length, 0)
      // The service refuses the same text.
      const answer = await page.evaluate(async (text) => {
        const form = new FormData()
        form.append('text', text)
        return (await fetch('/share/text/', { method: 'POST', body: form })).json()
      }, atLimit + 'y')
      assert.equal(answer.code, 403)
      assert.equal(answer.message, '内容过多,建议采用文件形式')

      await theme.shareText(page, atLimit)
      assert.equal((await size.textContent()).trim(), '222.00 KB / 222.00 KB')
      const code = await readCode(page)
      assert.equal((await shareRecord(code)).size, most)

      await theme.typeText(page, 'ab\n中')
      assert.equal((await size.textContent()).trim(), '7 B / 222.00 KB')
      await context.close()
    })
  })
}

// A 200 KB text of what people paste: prose with inline and display formulas, code, tables and
// lists; and its last words.
function mixedText(bytes) {
  const parts = []
  for (let i = 0, n = 0; n < bytes; i++) {
    const part = [
      `## 第 ${i} 节`,
      '',
      `这一段有 **粗体**、*斜体*、\`代码\` 与公式 $a_{${i}}^2 + b^2 = c^2$，以及链接 https://example.org/${i} 。`,
      '',
      '$$',
      `\\sum_{k=1}^{${i + 1}} k = \\frac{${i + 1}(${i + 2})}{2}`,
      '$$',
      '',
      '```js',
      `const x${i} = [1, 2, 3].map((n) => n * ${i})`,
      '```',
      '',
      '| 列 A | 列 B |',
      '| --- | --- |',
      `| ${i} | ${i * 2} |`,
      '',
      `- 项目 ${i}`,
      `- 项目 ${i + 1}`,
      '',
      '> 引用的一句话，'.repeat(4),
      '',
      '',
    ].join('\n')
    parts.push(part)
    n += Buffer.byteLength(part)
  }
  return { text: parts.join(''), last: `项目 ${parts.length}` }
}

// A 200 KB text whose every line starts with "$$" and none closes a formula block; and its last
// words.
function dollarLines(bytes) {
  const lines = []
  for (let i = 0, n = 0; n < bytes; i++) {
    const line = `$$ 第 ${i} 行以两个美元符号开头，后面是普通的文字 $$$ x`
    lines.push(line)
    n += Buffer.byteLength(line) + 1
  }
  return { text: lines.join('\n'), last: `第 ${lines.length - 1} 行` }
}

describe('theme 2023 Markdown', () => {
  before(() => configure(server.base, { themesSelect: 'themes/2023' }))

  // The one timed test: how long the page takes, once its renderer is loaded, from the text to
  // its first screens laid out, with the formulas and code in sight typeset. The rest follows
  // without holding the page up.
  for (const { name, text, last, formulas } of [
    { name: 'a mixed text', ...mixedText(200 * 1024), formulas: true },
    { name: 'lines that all start with $$', ...dollarLines(200 * 1024), formulas: false },
  ]) {
    test(`${name} of 200 KB shows within a second`, async () => {
      const form = new FormData()
      form.append('text', text)
      form.append('expire_style', 'day')
      form.append('expire_value', '1')
      const res = await fetch(`${server.base}/share/text/`, {
        method: 'POST',
        body: form,
        headers: { 'X-Real-IP': `203.0.113.${++addresses}` },
      })
      const shared = await res.json()
      assert.equal(shared.code, 200, JSON.stringify(shared))
      const { context, page } = await freshPage()
      await open(page, server.base, `#/?code=${shared.detail.code}`)
      const shown = page.locator('.markdown[data-testid="shared-text"]')
      await page.locator('.markdown[aria-busy="false"]').waitFor({ timeout: 60_000 })
      const [ms, all, load] = await page.evaluate(() =>
        ['stashly:render', 'stashly:render-all', 'stashly:load'].map(
          (n) => performance.getEntriesByName(n)[0].duration,
        ),
      )
      console.log(
        `${name}: shown in ${Math.round(ms)} ms, all of it in ${Math.round(all)} ms, after loading the renderer in ${Math.round(load)} ms`,
      )
      assert.ok(ms < 1000, `${Math.round(ms)} ms`)
      assert.ok((await shown.textContent()).includes(last), 'the end of the text is shown')
      if (formulas) {
        assert.ok((await shown.locator('.katex').count()) > 0, 'formulas in sight are typeset')
        assert.ok(
          (await shown.locator('.hljs-keyword').count()) > 0,
          'code in sight is highlighted',
        )
      } else {
        assert.equal(await shown.locator('.math, .math-source, .katex').count(), 0)
      }
      await context.close()
    })
  }
})
