// The administrator's settings form in both themes, on a phone and on a desktop screen: grouped
// sections, the unused settings folded away, secrets hidden until asked, closed sets as choices,
// durations in their natural unit, a save bar always in sight, and a request that carries the
// settings exactly as they were read (sizes in bytes, durations in their stored unit). Also the
// longest lifetime as the send page states it when a share asks for more.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { adminToken, api, configure, launch, newContext, open, startServer } from './harness.mjs'

let server
let browser
let token
let addresses = 0

before(async () => {
  server = await startServer()
  browser = await launch()
  token = await adminToken(server.base)
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

const sizes = [
  {
    name: 'phone',
    options: { viewport: { width: 390, height: 844 }, isMobile: true },
  },
  { name: 'desktop', options: { viewport: { width: 1280, height: 800 } } },
]

const themes = [
  {
    name: '2023',
    tokenKey: 'adminPassword',
    async shareText(page, text) {
      await page.getByLabel('发送文本').fill(text)
      await page.getByRole('button', { name: '发送文本' }).click()
    },
  },
  {
    name: '2024',
    tokenKey: 'token',
    async shareText(page, text) {
      await page.getByRole('tab', { name: '文本' }).click()
      await page.getByLabel('文本内容').fill(text)
      await page.getByRole('button', { name: '分享', exact: true }).click()
    },
  },
]

async function storedSettings() {
  const r = await api(server.base, 'GET', '/admin/config/get', undefined, token)
  return r.detail
}

// A signed-in browser of its own, seen by the service at an address of its own.
async function consolePage(theme, options = {}) {
  const headers = { 'X-Real-IP': `198.51.100.${++addresses}` }
  const context = await newContext(browser, server.base, {
    ...options,
    extraHTTPHeaders: headers,
  })
  await context.addInitScript(([k, v]) => localStorage.setItem(k, v), [theme.tokenKey, token])
  const page = await context.newPage()
  await open(page, server.base, '#/admin/settings')
  await page.getByLabel('网站名称').waitFor()
  return { context, page }
}

// Saves the form and answers the body of the update it sent, once the service has answered it.
async function saveAndRead(page) {
  const answered = page.waitForResponse(
    (r) => r.url().endsWith('/admin/config/update') && r.request().method() === 'PATCH',
  )
  await page.getByRole('button', { name: '保存设置' }).click()
  const response = await answered
  assert.equal(response.status(), 200)
  await page.getByRole('status').filter({ hasText: '保存成功' }).waitFor()
  return JSON.parse(response.request().postData())
}

// Whether the whole of `locator` is inside the window.
async function inView(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect()
    return r.top > -1 && r.left > -1 && r.bottom < innerHeight + 1 && r.right < innerWidth + 1
  })
}

const unused = {
  secrets: ['S3 Secret Access Key', 'AWS Session Token', 'OneDrive 密码', 'WebDAV 密码'],
  texts: ['S3 Access Key ID', 'S3 存储桶', 'WebDAV 地址'],
}

for (const theme of themes) {
  describe(`theme ${theme.name}`, () => {
    before(() =>
      configure(server.base, {
        themesSelect: `themes/${theme.name}`,
        max_save_seconds: 7200,
        uploadMinute: 1440,
        uploadSize: 10485760,
      }),
    )

    for (const size of sizes) {
      test(`${size.name}: the form groups the settings, folds the unused ones and keeps its save bar in sight`, async () => {
        const { context, page } = await consolePage(theme, size.options)
        for (const name of ['站点', '上传限制', '外观', '管理员', '存储']) {
          assert.ok(await page.getByRole('heading', { name, exact: true }).isVisible(), name)
        }
        const other = page.locator('details', { hasText: '其他已保存的设置' })
        assert.equal(await other.evaluate((d) => d.open), false)
        assert.equal(await page.getByLabel('S3 存储桶').isVisible(), false)

        const save = page.getByRole('button', { name: '保存设置' })
        for (const where of ['top', 'middle', 'bottom']) {
          await page.evaluate((w) => {
            const end = document.documentElement.scrollHeight - innerHeight
            scrollTo(0, { top: 0, middle: end / 2, bottom: end }[w])
          }, where)
          assert.ok(await inView(save), `the save button is out of sight at the ${where}`)
        }
        // Going through the form with the keyboard, no field is hidden under the bar.
        await page.evaluate(() => scrollTo(0, 0))
        await page.getByLabel('网站名称').focus()
        for (let i = 0; i < 60; i++) {
          const at = await page.evaluate(() => {
            const el = document.activeElement
            const bar = document.querySelector('.savebar').getBoundingClientRect()
            return { id: el.id || el.textContent, bottom: el.getBoundingClientRect().bottom, bar }
          })
          if (at.id === '保存设置') break
          assert.ok(at.bottom <= at.bar.top + 1, `${at.id} is under the save bar`)
          await page.keyboard.press('Tab')
        }
        assert.equal(await save.evaluate((el) => el === document.activeElement), true)

        await page.getByText('其他已保存的设置').click()
        await other.getByText('本服务不使用它们').waitFor()
        for (const label of unused.texts) {
          assert.equal(await page.getByLabel(label).getAttribute('type'), 'text', label)
        }
        await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight))
        assert.ok(await inView(save), 'the save button is out of sight below the unused settings')
        await context.close()
      })
    }

    test('secrets are hidden until shown, and closed sets are choices', async () => {
      const { context, page } = await consolePage(theme)
      const secret = page.getByLabel('管理员密码', { exact: true })
      assert.equal(await secret.getAttribute('type'), 'password')
      await page.getByRole('button', { name: '显示管理员密码' }).click()
      assert.equal(await secret.getAttribute('type'), 'text')
      assert.equal(await secret.inputValue(), (await storedSettings()).admin_token)
      await page.getByRole('button', { name: '隐藏管理员密码' }).click()
      assert.equal(await secret.getAttribute('type'), 'password')

      await page.getByText('其他已保存的设置').click()
      for (const label of unused.secrets) {
        assert.equal(
          await page.getByLabel(label, { exact: true }).getAttribute('type'),
          'password',
          label,
        )
      }
      const choices = {
        存储方式: ['local', 's3', 'onedrive', 'webdav'],
        'S3 签名版本': ['s3v2', 's3v4'],
        允许游客上传: ['1', '0'],
        主题: ['themes/2023', 'themes/2024'],
      }
      for (const [label, values] of Object.entries(choices)) {
        const select = page.getByLabel(label, { exact: true })
        assert.equal(await select.evaluate((el) => el.tagName), 'SELECT', label)
        const got = await select.locator('option').evaluateAll((os) => os.map((o) => o.value))
        assert.deepEqual(got, values, label)
      }
      await context.close()
    })

    test('durations show in their natural unit and the update carries the settings exactly as read', async () => {
      const { context, page } = await consolePage(theme)
      const lifetime = page.getByLabel('最长保存时间', { exact: true })
      const lifetimeUnit = page.getByLabel('最长保存时间单位')
      assert.equal(await lifetime.inputValue(), '2')
      assert.equal(await lifetimeUnit.locator('option:checked').textContent(), '小时')
      assert.equal(await page.getByLabel('单个文件大小上限', { exact: true }).inputValue(), '10')
      assert.equal(
        await page.getByLabel('单个文件大小上限单位').locator('option:checked').textContent(),
        'MB',
      )
      await page.getByText('其他已保存的设置').click()
      assert.equal(await page.getByLabel('上传限制时长', { exact: true }).inputValue(), '1')
      assert.equal(
        await page.getByLabel('上传限制时长单位').locator('option:checked').textContent(),
        '天',
      )

      // Saved untouched, the form sends back what it read, key for key and type for type.
      const read = await storedSettings()
      assert.deepEqual(await saveAndRead(page), read)

      await lifetime.fill('90')
      await lifetimeUnit.selectOption({ label: '分钟' })
      await page.getByLabel('上传限制时长', { exact: true }).fill('3')
      await page.getByLabel('上传限制时长单位').selectOption({ label: '小时' })
      await page.getByLabel('单个文件大小上限', { exact: true }).fill('1.5')
      await page.getByLabel('单个文件大小上限单位').selectOption('GB')
      await page.getByLabel('启用分片上传').selectOption({ label: '开启' })
      await page.getByLabel('S3 签名版本').selectOption('s3v4')
      const sent = await saveAndRead(page)
      assert.deepEqual(sent, {
        ...read,
        max_save_seconds: 5400,
        uploadMinute: 180,
        uploadSize: 1.5 * 1024 ** 3,
        enableChunk: 1,
        s3_signature_version: 's3v4',
      })
      const stored = await storedSettings()
      assert.equal(stored.max_save_seconds, 5400)
      assert.equal(stored.uploadMinute, 180)

      await page.reload()
      await lifetime.waitFor()
      assert.equal(await lifetime.inputValue(), '90')
      assert.equal(await lifetimeUnit.locator('option:checked').textContent(), '分钟')
      await context.close()
      const restore = { max_save_seconds: 7200, uploadMinute: 1440, uploadSize: 10485760 }
      await configure(server.base, { ...restore, enableChunk: 0 })
    })

    test('a save on its way shows no success from the save before it', async () => {
      const { context, page } = await consolePage(theme)
      await saveAndRead(page)
      let release
      const held = new Promise((resolve) => (release = resolve))
      await page.route('**/admin/config/update', async (route) => {
        await held
        await route.continue()
      })
      const answered = page.waitForResponse((r) => r.url().endsWith('/admin/config/update'))
      await page.getByRole('button', { name: '保存设置' }).click()
      await page.locator('button[type=submit]:disabled').waitFor()
      assert.equal(await page.getByRole('status').filter({ hasText: '保存成功' }).count(), 0)
      release()
      await answered
      await page.getByRole('status').filter({ hasText: '保存成功' }).waitFor()
      await context.close()
    })

    test('a share that asks for more than the longest lifetime is refused in its natural unit', async () => {
      const headers = { 'X-Real-IP': `198.51.100.${++addresses}` }
      const context = await newContext(browser, server.base, {
        extraHTTPHeaders: headers,
      })
      const page = await context.newPage()
      await open(page, server.base, '#/send')
      await page.getByLabel('有效期方式').selectOption('hour')
      await page.locator('#expire-value').fill('3')
      await theme.shareText(page, 'too long a stay')
      await page.getByRole('alert').filter({ hasText: '保存时间超过限制，最长为 2 小时' }).waitFor()
      assert.equal(await page.getByTestId('share-code').count(), 0)
      await context.close()
    })
  })
}
