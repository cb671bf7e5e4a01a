// Steps both themes go through: sharing a text and a file, retrieving them in a fresh browser,
// and showing a hostile text inert.
import assert from 'node:assert/strict'
import { downloadBytes, newContext, nextFrames, open, randomBytes } from './harness.mjs'

export async function shareText(page, text) {
  const tab = page.getByRole('tab', { name: '文本' })
  if (await tab.count()) await tab.click()
  await page.getByLabel('文本内容').or(page.getByLabel('发送文本')).fill(text)
  await page.getByRole('button', { name: /^(分享|发送文本)$/ }).click()
  return readCode(page)
}

// The code of the share just made; its result's link is the page's address with the code.
export async function readCode(page) {
  const code = (await page.getByTestId('share-code').textContent()).trim()
  assert.match(code, /^[0-9A-Z]{5}$/)
  const link = (await page.getByTestId('share-link').textContent()).trim()
  assert.equal(link, `${new URL(page.url()).origin}/#/?code=${code}`)
  return code
}

// Whether `request` is a lookup of a code.
export function isLookup(request) {
  return request.url().endsWith('/share/select/') && request.method() === 'POST'
}

// Retrieves a code in a context of its own, so nothing of the sender's browser is reused: `by`
// 'link' opens the share's link, which looks the code up as the page opens; 'type' types it into
// the empty field (looked up at its fifth character) and 'submit' also sends the form. Exactly
// one lookup goes out either way.
export async function retrieveFresh(server, browser, code, { by }) {
  const context = await newContext(browser, server.base)
  const page = await context.newPage()
  const lookups = []
  page.on('request', (r) => isLookup(r) && lookups.push(r))
  const answer = page.waitForResponse((r) => isLookup(r.request()))
  if (by === 'link') {
    await open(page, server.base, `#/?code=${code}`)
    assert.equal(await page.getByLabel('取件码').inputValue(), code)
  } else {
    await open(page, server.base, '#/')
    await page.getByLabel('取件码').fill(code.slice(0, 4))
    await page.getByLabel('取件码').pressSequentially(code.slice(4))
    if (by === 'submit') await page.getByRole('button', { name: '取件' }).click()
  }
  assert.equal((await answer).status(), 200)
  await page.locator('.retrieved').waitFor()
  await nextFrames(page)
  assert.equal(lookups.length, 1, 'lookups sent')
  return { context, page }
}

export async function textRoundTrip(server, browser, page, opts) {
  const text = `第一行 ${Date.now()}\n第二行：取件测试`
  const code = await shareText(page, text)
  const { context, page: other } = await retrieveFresh(server, browser, code, opts)
  await other.getByTestId('shared-text').waitFor()
  // Compared with runs of white space as one space: multipart forms carry line breaks as CRLF,
  // and Markdown (2023) shows a single line break as a space once its renderer has loaded.
  const words = (t) => t.replace(/\s+/g, ' ').trim()
  assert.equal(words(await other.getByTestId('shared-text').innerText()), words(text))
  assert.deepEqual(context.foreign, [])
  await context.close()
}

export async function fileRoundTrip(server, browser, page, opts) {
  const bytes = randomBytes(300 * 1024 + 17)
  await page.setInputFiles('input[type=file]', {
    name: '报告-2024.bin',
    mimeType: 'application/octet-stream',
    buffer: bytes,
  })
  await page.getByRole('button', { name: /^(分享|发送文件)$/ }).click()
  await page.getByRole('progressbar').waitFor()
  const code = await readCode(page)
  const { context, page: other } = await retrieveFresh(server, browser, code, opts)
  const got = await downloadBytes(other, () => other.getByTestId('download-link').click())
  assert.equal(got.name, '报告-2024.bin')
  assert.ok(got.bytes.equals(bytes), 'downloaded bytes differ from the uploaded ones')
  await context.close()
  return code
}

// A text that would run script if the page inserted it as HTML (with one formula: prices are
// not formulas).
export const hostile =
  '# 标题\n\n**粗体** $x^2$，售价 $5 或 $10\n\n<img src=x onerror="window.__pwned=1">\n\n<script>window.__pwned=2</script>\n\n' +
  '```js\nconst a = 1\n```\n\n[链接](javascript:window.__pwned=3)'

export async function hostileTextIsInert(server, browser, page, opts) {
  const code = await shareText(page, hostile)
  const { context, page: other } = await retrieveFresh(server, browser, code, opts)
  const shown = other.getByTestId('shared-text')
  await shown.waitFor()
  const report = await shown.evaluate((el) => ({
    text: el.textContent,
    imgs: el.querySelectorAll('img').length,
    scripts: el.querySelectorAll('script').length,
    handlers: [...el.querySelectorAll('*')].filter((n) =>
      [...n.attributes].some((a) => a.name.startsWith('on')),
    ).length,
    jsLinks: [...el.querySelectorAll('a')].filter((a) =>
      /^javascript:/i.test(a.getAttribute('href') ?? ''),
    ).length,
  }))
  assert.equal(await other.evaluate(() => window.__pwned), undefined)
  assert.equal(report.imgs, 0)
  assert.equal(report.scripts, 0)
  assert.equal(report.handlers, 0)
  assert.equal(report.jsLinks, 0)
  assert.ok(report.text.includes('onerror'), 'the markup should show as text')
  return { context, page: other, code }
}

// File names that a careless Content-Disposition or reader would cut or garble, and the names the
// service stores them under.
export const hostileNames = [
  { sent: 'rep;v2.txt', stored: 'rep;v2.txt' },
  { sent: '100%.txt', stored: '100%.txt' },
  { sent: 'a%20b.txt', stored: 'a%20b.txt' },
  { sent: "it's.txt", stored: "it's.txt" },
  // Form encoding in browsers (and Node) writes a double quote in a file name as %22.
  { sent: 'say "hi".txt', stored: 'say_%22hi%22.txt' },
  { sent: '报告 终稿.pdf', stored: '报告_终稿.pdf' },
  { sent: '(1),[2]=x;y.txt', stored: '(1),[2]=x;y.txt' },
]

// Shares each hostile name as a file through the API, each from an address of its own so that
// the share limit stays out of the way; answers the codes with the names and contents.
export async function shareHostileNames(base) {
  const shared = []
  for (const [i, { sent, stored }] of hostileNames.entries()) {
    const bytes = randomBytes(1000 + i)
    const form = new FormData()
    form.append('file', new Blob([bytes]), sent)
    form.append('expire_style', 'day')
    form.append('expire_value', '1')
    const res = await fetch(`${base}/share/file/`, {
      method: 'POST',
      body: form,
      headers: { 'X-Real-IP': `198.51.100.${200 + i}` },
    })
    const body = await res.json()
    assert.equal(body.code, 200, JSON.stringify(body))
    shared.push({ code: body.detail.code, sent, stored, bytes })
  }
  return shared
}

// Each share of `shared` downloads in a fresh browser under its stored name and with its bytes.
export async function hostileNamesDownload(server, browser, shared, opts) {
  for (const { code, stored, bytes } of shared) {
    const { context, page } = await retrieveFresh(server, browser, code, opts)
    assert.equal(await page.locator('.retrieved .name').textContent(), stored)
    const got = await downloadBytes(page, () => page.getByTestId('download-link').click())
    assert.equal(got.name, stored)
    assert.ok(got.bytes.equals(bytes), `bytes of ${stored}`)
    await context.close()
  }
}
