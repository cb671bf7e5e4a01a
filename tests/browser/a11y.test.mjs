// Every view of both themes, in the light and the dark colour scheme, passes axe-core's checks
// without a serious or critical finding: contrast, names of controls, labels, landmarks. One
// table of themes x schemes x views.
import assert from 'node:assert/strict'
import { createRequire } from 'node:module'
import { after, before, describe, test } from 'node:test'
import { adminToken, configure, launch, newContext, open, startServer } from './harness.mjs'

const axeScript = createRequire(import.meta.url).resolve('axe-core/axe.min.js')

let server
let browser
let token
let addresses = 0
const codes = {}

// A PNG of one pixel, for a retrieved image's preview.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
)

before(async () => {
  server = await startServer()
  browser = await launch()
  token = await adminToken(server.base)
  // Shares to retrieve: a text, a text file and an image (both previewed), and so a file list
  // with both kinds.
  const share = async (form) => {
    form.append('expire_style', 'day')
    form.append('expire_value', '1')
    const kind = form.has('file') ? 'file' : 'text'
    const res = await fetch(`${server.base}/share/${kind}/`, { method: 'POST', body: form })
    const body = await res.json()
    assert.equal(body.code, 200, JSON.stringify(body))
    return body.detail.code
  }
  const form = (field, value, name) => {
    const f = new FormData()
    if (name) f.append(field, new Blob([value]), name)
    else f.append(field, value)
    return f
  }
  codes.text = await share(form('text', '# 标题\n\n一段**文字**与 `code`'))
  codes.file = await share(form('file', 'hello', '说明.txt'))
  codes.image = await share(form('file', png, '照片.png'))
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

// What differs between the themes' pages.
const themes = {
  2023: {
    tokenKey: 'adminPassword',
    sendReady: (p) => p.getByLabel('发送文本'),
    async shareText(p, text) {
      await p.getByLabel('发送文本').fill(text)
      await p.getByRole('button', { name: '发送文本' }).click()
    },
    async fileTab() {},
  },
  2024: {
    tokenKey: 'token',
    sendReady: (p) => p.getByRole('button', { name: '分享', exact: true }),
    async shareText(p, text) {
      await p.getByRole('tab', { name: '文本' }).click()
      await p.getByLabel('文本内容').fill(text)
      await p.getByRole('button', { name: '分享', exact: true }).click()
    },
    async fileTab(p) {
      await p.getByRole('tab', { name: '文件' }).click()
    },
  },
}

const preview = (kind) => (p) =>
  p.locator(`[data-testid="preview"][data-kind="${kind}"][aria-busy="false"]`)

// The views both themes have, by their address and what shows once they are drawn; `prepare`
// brings the view into the state to check.
const common = (theme) => [
  { name: 'retrieve', hash: '#/', ready: (p) => p.getByLabel('取件码') },
  {
    name: 'retrieved text',
    hash: () => `#/?code=${codes.text}`,
    ready: (p) => p.getByTestId('shared-text'),
  },
  {
    name: 'retrieved text file, previewed',
    hash: () => `#/?code=${codes.file}`,
    ready: preview('text'),
  },
  {
    name: 'retrieved image, previewed',
    hash: () => `#/?code=${codes.image}`,
    ready: preview('image'),
  },
  { name: 'send', hash: '#/send', ready: theme.sendReady },
  { name: 'send, with the notice', hash: '#/send', ready: theme.sendReady, prepare: showNotice },
  {
    name: 'send, with several files picked',
    hash: '#/send',
    ready: theme.sendReady,
    async prepare(p) {
      await theme.fileTab(p)
      await p.setInputFiles('#file-input', [
        { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') },
        { name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('bb') },
      ])
      await p.getByTestId('picked-list').waitFor()
    },
  },
  {
    name: 'send, with a new share and the recent ones',
    hash: '#/send',
    ready: theme.sendReady,
    async prepare(p) {
      await theme.shareText(p, '给无障碍检查的文本')
      await p.getByTestId('share-code').waitFor()
      await p.getByTestId('recent-shares').waitFor()
    },
  },
]

// Each theme's views: the common ones, then its own; `admin` views need a token and come after
// those that must show without one.
const views = {
  2023: [
    ...common(themes[2023]),
    {
      name: 'send, with the disclaimer',
      hash: '#/send',
      ready: themes[2023].sendReady,
      prepare: (p) => p.getByRole('button', { name: '免责声明' }).click(),
    },
    { name: 'sign-in', hash: '#/admin', ready: (p) => p.getByLabel('管理员密码') },
    {
      name: 'file list',
      hash: '#/admin',
      admin: true,
      ready: (p) => p.locator('tbody tr[data-code]').first(),
    },
    {
      name: 'server folder',
      hash: '#/admin/local',
      admin: true,
      ready: (p) => p.getByRole('heading', { name: '服务器文件' }),
    },
    {
      name: 'settings',
      hash: '#/admin/settings',
      admin: true,
      ready: (p) => p.getByLabel('网站名称'),
      prepare: openEverySection,
    },
    {
      name: 'about',
      hash: '#/admin/about',
      admin: true,
      ready: (p) => p.getByRole('heading', { name: '关于' }),
    },
  ],
  2024: [
    ...common(themes[2024]),
    { name: 'sign-in', hash: '#/login', ready: (p) => p.getByLabel('管理员密码') },
    {
      name: 'dashboard',
      hash: '#/admin',
      admin: true,
      ready: (p) => p.getByTestId('total-files'),
    },
    {
      name: 'file management',
      hash: '#/admin/files',
      admin: true,
      ready: (p) => p.locator('tbody tr[data-code]').first(),
    },
    {
      name: 'share editor',
      hash: '#/admin/files',
      admin: true,
      ready: (p) => p.locator('tbody tr[data-code]').first(),
      async prepare(p) {
        await p.locator('tbody tr[data-code]').first().getByRole('button', { name: '编辑' }).click()
        await p.getByRole('dialog', { name: '编辑分享' }).waitFor()
      },
    },
    {
      name: 'settings',
      hash: '#/admin/settings',
      admin: true,
      ready: (p) => p.getByLabel('网站名称'),
      prepare: openEverySection,
    },
  ],
}

// Shows the notice again, as on a first visit.
async function showNotice(page) {
  await page.evaluate(() => localStorage.removeItem('notified'))
  await page.reload()
  await page.locator('dialog.notice[open]').waitFor()
}

// Opens the collapsed sections of the settings form, so that their fields are checked too.
async function openEverySection(page) {
  for (const d of await page.locator('details:not([open]) > summary').all()) await d.click()
}

// The serious and critical findings of axe-core on the page as it stands, one line each. axe
// cannot measure text over an image or a gradient, so the page's background (the operator's
// image in 2023, faint tints in 2024) is laid flat in its base colour first: the contrast of every
// text is then measured.
async function findings(page) {
  await page.addStyleTag({ content: 'body { background: var(--bg) !important }' })
  await page.addScriptTag({ path: axeScript })
  const result = await page.evaluate(() => axe.run(document, { resultTypes: ['violations'] }))
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .flatMap((v) =>
      v.nodes.map((n) => `${v.id} (${v.impact}) at ${n.target.join(' ')}: ${n.failureSummary}`),
    )
}

for (const theme of ['2023', '2024']) {
  describe(`theme ${theme}`, () => {
    before(() => configure(server.base, { themesSelect: `themes/${theme}` }))

    for (const colorScheme of ['light', 'dark']) {
      describe(`${colorScheme} scheme`, () => {
        let context
        let page
        before(async () => {
          // An address of its own, so that the shares made here stay within the limit on new ones.
          const headers = { 'X-Real-IP': `198.51.100.${++addresses}` }
          context = await newContext(browser, server.base, {
            colorScheme,
            extraHTTPHeaders: headers,
          })
          page = await context.newPage()
        })
        after(() => context?.close())

        for (const view of views[theme]) {
          test(`${view.name} has no serious or critical finding`, async () => {
            if (view.admin) {
              await context.addInitScript(
                ([key, value]) => localStorage.setItem(key, value),
                [themes[theme].tokenKey, token],
              )
            }
            const hash = typeof view.hash === 'function' ? view.hash() : view.hash
            await open(page, server.base, hash)
            await view.ready(page).waitFor()
            await view.prepare?.(page)
            assert.deepEqual(await findings(page), [])
          })
        }
      })
    }
  })
}
