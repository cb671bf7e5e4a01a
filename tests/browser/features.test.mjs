// The sender's and the recipient's conveniences in both themes: several files or a folder sent as
// one ZIP, files previewed before they are downloaded, the colour scheme chosen in the page, the
// list of recent shares, and the system's share sheet. Each test is a table of themes and ways.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import zlib from 'node:zlib'
import { after, before, describe, test } from 'node:test'
import {
  adminToken,
  api,
  configure,
  downloadBytes,
  fingerprint,
  launch,
  newContext,
  nextFrames,
  open,
  randomBytes,
  startServer,
} from './harness.mjs'
import { readCode } from './shared-steps.mjs'

const phone = { viewport: { width: 390, height: 844 }, isMobile: true }
const desktop = { viewport: { width: 1280, height: 800 } }

// What differs between the themes' send pages.
const themes = [
  {
    name: '2023',
    select: 'themes/2023',
    async shareText(page, text) {
      await page.getByLabel('发送文本').fill(text)
      await page.getByRole('button', { name: '发送文本' }).click()
    },
    async fileTab() {},
    async sendFiles(page) {
      await page.getByRole('button', { name: '发送文件' }).click()
    },
  },
  {
    name: '2024',
    select: 'themes/2024',
    async shareText(page, text) {
      await page.getByRole('tab', { name: '文本' }).click()
      await page.getByLabel('文本内容').fill(text)
      await page.getByRole('button', { name: '分享', exact: true }).click()
    },
    async fileTab(page) {
      await page.getByRole('tab', { name: '文件' }).click()
    },
    async sendFiles(page) {
      await page.getByRole('button', { name: '分享', exact: true }).click()
    },
  },
]

let server
let browser
let addresses = 0
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'stashly-features-'))

before(async () => {
  server = await startServer()
  browser = await launch()
})

after(async () => {
  await browser?.close()
  await server?.stop()
  fs.rmSync(scratch, { recursive: true, force: true })
})

// A browser of its own, seen by the service at an address of its own, so that no test meets the
// limits another one reached.
async function freshPage(options = {}) {
  const headers = { 'X-Real-IP': `198.51.100.${++addresses}` }
  const context = await newContext(browser, server.base, {
    ...options,
    extraHTTPHeaders: headers,
  })
  const page = await context.newPage()
  return { context, page }
}

async function shareRecord(code) {
  const token = await adminToken(server.base)
  const r = await api(server.base, 'GET', '/admin/file/list?size=-1', undefined, token)
  return r.detail.data.find((d) => d.code === code)
}

// Shares `bytes` as a file named `name` straight through the API.
async function shareFile(name, bytes, { style = 'day', value = 1 } = {}) {
  const form = new FormData()
  form.append('file', new Blob([bytes]), name)
  form.append('expire_style', style)
  form.append('expire_value', String(value))
  const res = await fetch(`${server.base}/share/file/`, {
    method: 'POST',
    body: form,
    headers: { 'X-Real-IP': `203.0.113.${++addresses}` },
  })
  const body = await res.json()
  assert.equal(body.code, 200, JSON.stringify(body))
  return body.detail.code
}

// The names and contents of a ZIP's files, as Debian's unzip reads them.
function unzipped(bytes) {
  const file = path.join(scratch, `got-${Date.now()}.zip`)
  fs.writeFileSync(file, bytes)
  execFileSync('unzip', ['-tq', file]) // every entry's CRC checks out
  const names = execFileSync('unzip', ['-Z1', file])
    .toString()
    .split('\n')
    .filter((n) => n && !n.endsWith('/'))
  const files = new Map(
    names.map((n) => [n, execFileSync('unzip', ['-p', file, n], { maxBuffer: 1 << 30 })]),
  )
  fs.rmSync(file)
  return files
}

// Files for a share of several: `paths` inside a folder `folder` (written to disk for the folder
// picker), or loose.
function makeFiles(folder, sizes) {
  const files = sizes.map(([p, size]) => ({
    path: p,
    bytes: randomBytes(size),
  }))
  if (folder) {
    const root = path.join(scratch, `${folder}-${++addresses}`, folder)
    for (const f of files) {
      fs.mkdirSync(path.dirname(path.join(root, f.path)), { recursive: true })
      fs.writeFileSync(path.join(root, f.path), f.bytes)
    }
    return {
      root,
      files: files.map((f) => ({ ...f, path: `${folder}/${f.path}` })),
    }
  }
  return { files }
}

// Drops loose files on the drop zone, as a drag from the desktop does.
async function dropFiles(page, files) {
  const transfer = await page.evaluateHandle(
    (list) => {
      const dt = new DataTransfer()
      for (const f of list) dt.items.add(new File([new Uint8Array(f.bytes)], f.path))
      return dt
    },
    files.map((f) => ({ path: f.path, bytes: [...f.bytes] })),
  )
  await page.locator('.drop').dispatchEvent('drop', { dataTransfer: transfer })
}

function formatBytes(n) {
  const units = ['B', 'KB', 'MB']
  let i = 0
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024
    i++
  }
  return i === 0 ? `${n} B` : `${n.toFixed(2)} ${units[i]}`
}

const today = () => {
  const d = new Date()
  const p = (x) => String(x).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

for (const theme of themes) {
  describe(`theme ${theme.name}`, () => {
    before(() => configure(server.base, { themesSelect: theme.select }))

    const zipWays = [
      {
        way: 'picked files',
        size: phone,
        folder: null,
        sizes: [
          ['报告 终稿.txt', 3000],
          ['photo.png', 70 * 1024],
          ['data.bin', 1],
        ],
      },
      {
        way: 'dropped files',
        size: desktop,
        folder: null,
        sizes: [
          ['a.txt', 10],
          ['b.txt', 2000],
        ],
      },
      {
        way: 'a picked folder',
        size: desktop,
        folder: '项目资料',
        sizes: [
          ['readme.md', 500],
          ['src/main.c', 4000],
          ['src/deep/x.bin', 200 * 1024],
        ],
      },
    ]
    if (theme.name === '2024') {
      zipWays.push({
        way: 'a picked folder in chunks',
        size: desktop,
        folder: 'big',
        chunked: true,
        sizes: [
          ['one.bin', 7 * 1024 * 1024],
          ['two/two.bin', 5 * 1024 * 1024 + 3],
        ],
      })
    }
    for (const { way, size, folder, sizes, chunked } of zipWays) {
      test(`${way} are listed, sent as one ZIP, and the recipient's ZIP holds them byte for byte`, async () => {
        await configure(server.base, {
          enableChunk: chunked ? 1 : 0,
          uploadSize: chunked ? 64 * 1024 * 1024 : 10485760,
        })
        const { context, page } = await freshPage(size)
        await open(page, server.base, '#/send')
        const { root, files } = makeFiles(folder, sizes)
        if (root) await page.setInputFiles('#folder-input', root)
        else if (way === 'dropped files') await dropFiles(page, files)
        else {
          await page.setInputFiles(
            '#file-input',
            files.map((f) => ({
              name: f.path,
              mimeType: 'application/octet-stream',
              buffer: f.bytes,
            })),
          )
        }

        const list = page.getByTestId('picked-list')
        const total = files.reduce((n, f) => n + f.bytes.length, 0)
        await list
          .getByTestId('picked-total')
          .filter({
            hasText: `${files.length} 个文件，共 ${formatBytes(total)}`,
          })
          .waitFor()
        const zipName = folder ? `${folder}.zip` : `files-${today()}.zip`
        await list
          .getByTestId('picked-zip')
          .filter({ hasText: /（.+）/ })
          .waitFor()
        assert.match(
          await list.getByTestId('picked-zip').textContent(),
          new RegExp(`打包为 ${zipName}`),
        )
        const rows = await list.locator('li').allInnerTexts()
        assert.deepEqual(
          rows.map((r) => r.replace(/\s+/g, ' ').trim()).sort(),
          files.map((f) => `${f.path} ${formatBytes(f.bytes.length)}`).sort(),
        )

        const init = chunked
          ? page.waitForRequest((r) => r.url().endsWith('/chunk/upload/init/'))
          : null
        await theme.sendFiles(page)
        const code = await readCode(page)
        const record = await shareRecord(code)
        assert.equal(`${record.prefix}${record.suffix}`, zipName)

        const reader = await freshPage(size)
        await open(reader.page, server.base, `#/?code=${code}`)
        const got = await downloadBytes(reader.page, () =>
          reader.page.getByTestId('download-link').click(),
        )
        assert.equal(got.name, zipName)
        const entries = unzipped(got.bytes)
        assert.deepEqual([...entries.keys()].sort(), files.map((f) => f.path).sort())
        for (const f of files) assert.ok(entries.get(f.path).equals(f.bytes), `bytes of ${f.path}`)
        if (chunked) {
          const declared = JSON.parse((await init).postData())
          assert.equal(declared.file_size, got.bytes.length)
          assert.equal(declared.file_hash, fingerprint(got.bytes))
          assert.equal(declared.file_name, zipName)
        }
        await reader.context.close()
        await context.close()
      })
    }

    test('a ZIP that would pass the size limit is refused in the page, though its files would not', async () => {
      await configure(server.base, { enableChunk: 0, uploadSize: 3000 })
      const { context, page } = await freshPage()
      await open(page, server.base, '#/send')
      let sent = false
      page.on('request', (r) => (sent ||= /\/(share\/file|chunk\/upload)\//.test(r.url())))
      await page.setInputFiles('#file-input', [
        {
          name: 'a.bin',
          mimeType: 'application/octet-stream',
          buffer: randomBytes(1400),
        },
        {
          name: 'b.bin',
          mimeType: 'application/octet-stream',
          buffer: randomBytes(1400),
        },
      ])
      await page
        .getByTestId('picked-zip')
        .filter({ hasText: /（.+）/ })
        .waitFor()
      await theme.sendFiles(page)
      const alert = page.getByRole('alert').filter({ hasText: '打包后的 ZIP' })
      await alert.waitFor()
      assert.match(await alert.textContent(), /超过了大小限制 2\.93 KB/)
      assert.equal(sent, false)
      await configure(server.base, { uploadSize: 10485760 })
      await context.close()
    })

    test('the colour scheme follows the system, or the choice, which is applied before the scripts run', async () => {
      const rows = [
        { system: 'dark', choice: 'system', scheme: 'dark' },
        { system: 'light', choice: 'dark', scheme: 'dark' },
        { system: 'dark', choice: 'light', scheme: 'light' },
      ]
      for (const { system, choice, scheme } of rows) {
        const { context, page } = await freshPage({ colorScheme: system })
        await open(page, server.base, '#/')
        await page.getByTestId('scheme-switch').selectOption(choice)
        await checkScheme(page, scheme, `${system} system, ${choice} chosen`)
        assert.equal(
          await page.evaluate(() => localStorage.getItem('colorScheme')),
          choice === 'system' ? null : choice,
        )

        // Opened again with the page's scripts held back: the scheme is there already.
        let release
        const held = new Promise((r) => (release = r))
        await page.route('**/assets/index-*.js', async (route) => {
          await held
          await route.continue()
        })
        await page.goto('about:blank')
        await page.goto(`${server.base}/#/`, { waitUntil: 'commit' })
        // Once the style sheet is in, before anything draws.
        await page.waitForFunction(
          () => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim() !== '',
        )
        await checkScheme(page, scheme, `${system} system, ${choice} chosen, before the scripts`)
        assert.equal(await page.locator('#app').innerHTML(), '')
        release()
        await page.getByTestId('scheme-switch').waitFor()
        assert.equal(await page.getByTestId('scheme-switch').inputValue(), choice)

        // A change of the system's scheme shows at once when the page follows it, never else.
        const other = system === 'dark' ? 'light' : 'dark'
        await page.emulateMedia({ colorScheme: other })
        await nextFrames(page)
        await checkScheme(page, choice === 'system' ? other : scheme, `the system turned ${other}`)
        await context.close()
      }
    })

    test('the recent shares list shows each share with its code, name and lifetime; entries go one by one or all at once', async () => {
      const { context, page } = await freshPage(phone)
      await open(page, server.base, '#/send')
      const text = '会议纪要：第三季度的预算与人员安排，以及下一步计划和风险'
      await theme.shareText(page, text)
      const textCode = await readCode(page)
      const textExpiry = await page.getByTestId('share-expiry').textContent()
      await theme.fileTab(page)
      await page.setInputFiles('#file-input', {
        name: '合同.pdf',
        mimeType: 'application/pdf',
        buffer: randomBytes(1000),
      })
      await theme.sendFiles(page)
      await page.getByTestId('share-code').filter({ hasNotText: textCode }).waitFor()
      const fileCode = await readCode(page)
      const fileExpiry = await page.getByTestId('share-expiry').textContent()

      const entries = async () =>
        page
          .getByTestId('recent-shares')
          .locator('li')
          .evaluateAll((lis) =>
            lis.map((li) => ({
              code: li.querySelector('.code').textContent.trim(),
              name: li.querySelector('.name').textContent.trim(),
              expiry: li.querySelector('.expiry').textContent.trim(),
            })),
          )
      const expected = [
        { code: fileCode, name: '合同.pdf', expiry: fileExpiry },
        {
          code: textCode,
          name: [...text].slice(0, 24).join('') + '…',
          expiry: textExpiry,
        },
      ]
      assert.deepEqual(await entries(), expected)

      await open(page, server.base, '#/send') // kept across visits
      await page.getByTestId('recent-shares').waitFor()
      assert.deepEqual(await entries(), expected)
      await page.getByRole('button', { name: `删除记录 ${fileCode}` }).click()
      assert.deepEqual(await entries(), expected.slice(1))
      await page.getByRole('button', { name: '清空记录' }).click()
      await page.getByTestId('recent-shares').waitFor({ state: 'detached' })
      assert.equal(await page.evaluate(() => localStorage.getItem('recentShares')), null)
      await open(page, server.base, '#/send')
      await nextFrames(page)
      assert.equal(await page.getByTestId('recent-shares').count(), 0)
      await context.close()
    })

    for (const sheet of [false, true]) {
      test(`the system's share sheet is offered ${sheet ? 'where the browser has one, with the link' : 'nowhere when the browser has none'}`, async () => {
        const { context, page } = await freshPage(phone)
        await context.addInitScript((has) => {
          if (!has) delete Navigator.prototype.share
          else {
            Navigator.prototype.share = async function (data) {
              window.__shared = data
            }
          }
        }, sheet)
        await open(page, server.base, '#/send')
        await theme.shareText(page, `分享面板 ${Date.now()}`)
        const code = await readCode(page)
        const button = page.getByRole('button', { name: '发到其他应用…' })
        await page.getByRole('button', { name: '复制取件链接' }).waitFor()
        assert.equal(await button.count(), sheet ? 1 : 0)
        if (sheet) {
          await button.click()
          const shared = await page
            .waitForFunction(() => window.__shared)
            .then((h) => h.jsonValue())
          assert.equal(shared.url, `${server.base}/#/?code=${code}`)
          assert.match(shared.text, new RegExp(code))
        }
        await context.close()
      })
    }
  })
}

// Whether the page shows in `scheme`: its data-scheme, and its background as dark or light.
async function checkScheme(page, scheme, what) {
  const seen = await page.evaluate(() => {
    const bg = getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()
    const hex = /^#([0-9a-f]{6})$/i.exec(bg)?.[1] ?? 'unreadable'
    const [r, g, b] = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
    return {
      scheme: document.documentElement.dataset.scheme,
      light: 0.2126 * r + 0.7152 * g + 0.0722 * b,
      bg,
    }
  })
  assert.equal(seen.scheme, scheme, what)
  assert.ok(!Number.isNaN(seen.light), `${what}: background ${seen.bg}`)
  assert.equal(seen.light > 0.5, scheme === 'light', `${what}: background ${seen.bg}`)
}

// A PNG of 2 × 1 pixels, one red and one blue.
function png() {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data])
    const out = Buffer.alloc(body.length + 8)
    out.writeUInt32BE(data.length, 0)
    body.copy(out, 4)
    out.writeUInt32BE(zlib.crc32(body), body.length + 4)
    return out
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(2, 0)
  header.writeUInt32BE(1, 4)
  header.set([8, 2, 0, 0, 0], 8) // 8 bits a sample, RGB
  const pixels = Buffer.from([0, 255, 0, 0, 0, 0, 255])
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(pixels)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

// A WAV of a tenth of a second of silence.
function wav() {
  const samples = 800
  const b = Buffer.alloc(44 + samples * 2)
  b.write('RIFF', 0)
  b.writeUInt32LE(36 + samples * 2, 4)
  b.write('WAVEfmt ', 8)
  b.writeUInt32LE(16, 16)
  b.writeUInt16LE(1, 20)
  b.writeUInt16LE(1, 22)
  b.writeUInt32LE(8000, 24)
  b.writeUInt32LE(16000, 28)
  b.writeUInt16LE(2, 32)
  b.writeUInt16LE(16, 34)
  b.write('data', 36)
  b.writeUInt32LE(samples * 2, 40)
  return b
}

describe('previews', () => {
  const kinds = [
    {
      name: 'photo.PNG',
      bytes: png(),
      kind: 'image',
      type: 'image/png',
      element: 'img',
    },
    {
      name: 'paper.pdf',
      bytes: Buffer.from('%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n'),
      kind: 'pdf',
      type: 'application/pdf',
      element: 'iframe',
    },
    {
      name: 'tone.wav',
      bytes: wav(),
      kind: 'audio',
      type: 'audio/wav',
      element: 'audio',
    },
    {
      name: 'clip.webm',
      bytes: randomBytes(5000),
      kind: 'video',
      type: 'video/webm',
      element: 'video',
    },
    {
      name: 'notes.txt',
      bytes: Buffer.from('第一行 <b>not bold</b>\nsecond line\n'),
      kind: 'text',
      element: 'pre',
    },
  ]

  for (const theme of themes) {
    describe(`theme ${theme.name}`, () => {
      before(() =>
        configure(server.base, {
          themesSelect: theme.select,
          uploadSize: 32 * 1024 * 1024,
        }),
      )

      for (const { name, bytes, kind, type, element } of kinds) {
        test(`a ${kind} file shows in the page before download, and looking uses no retrieval of a count-limited share`, async () => {
          const code = await shareFile(name, bytes, {
            style: 'count',
            value: 2,
          })
          const { context, page } = await freshPage()
          const downloads = []
          page.on('request', (r) => r.url().includes('/share/download') && downloads.push(r.url()))
          await open(page, server.base, `#/?code=${code}`)
          const preview = page.locator(
            `[data-testid="preview"][data-kind="${kind}"][aria-busy="false"]`,
          )
          await preview.waitFor()
          const shown = preview.locator(element)
          if (kind === 'text') {
            assert.equal(await shown.textContent(), bytes.toString())
            assert.equal(await shown.locator('b').count(), 0)
          } else {
            const src = await shown.getAttribute('src')
            assert.match(src, /^blob:/)
            const blob = await page.evaluate(async (u) => {
              const b = await (await fetch(u)).blob()
              return {
                type: b.type,
                bytes: [...new Uint8Array(await b.arrayBuffer())],
              }
            }, src)
            assert.equal(blob.type, type)
            assert.ok(Buffer.from(blob.bytes).equals(bytes), 'previewed bytes')
            if (kind === 'image') {
              await page.waitForFunction(
                (img) => img.complete && img.naturalWidth === 2,
                await shown.elementHandle(),
              )
            }
          }
          assert.equal(downloads.length, 1)
          const record = await shareRecord(code)
          assert.equal(record.used_count, 1)
          assert.equal(record.expired_count, 1)
          // The download button still gives the file.
          const got = await downloadBytes(page, () => page.getByTestId('download-link').click())
          assert.ok(got.bytes.equals(bytes))
          await context.close()
        })
      }

      for (const { what, name, size } of [
        {
          what: 'a file of no previewed kind',
          name: 'archive.bin',
          size: 1000,
        },
        {
          what: 'a text over 20 MB',
          name: 'huge.txt',
          size: 20 * 1024 * 1024 + 1,
        },
      ]) {
        test(`${what} keeps the download button only and is not fetched`, async () => {
          const code = await shareFile(name, Buffer.alloc(size, 0x61))
          const { context, page } = await freshPage()
          const downloads = []
          page.on('request', (r) => r.url().includes('/share/download') && downloads.push(r.url()))
          await open(page, server.base, `#/?code=${code}`)
          await page.getByTestId('download-link').waitFor()
          await nextFrames(page)
          assert.equal(await page.getByTestId('preview').count(), 0)
          assert.equal(downloads.length, 0)
          await context.close()
        })
      }
    })
  }
})
