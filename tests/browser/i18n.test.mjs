// Both themes in both languages: the main flows read their own language's texts, the language
// switch is remembered, the browser's preferred language decides without a choice, and the
// service's (Chinese) messages show translated when the page knows them.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import {
  configure,
  launch,
  newContext,
  open,
  password,
  randomBytes,
  startServer,
} from './harness.mjs'
import { readCode } from './shared-steps.mjs'

let server
let browser

before(async () => {
  server = await startServer()
  browser = await launch()
})

after(async () => {
  await browser?.close()
  await server?.stop()
})

// What each language calls the things the flows touch.
const languages = [
  {
    name: 'Chinese',
    locale: 'zh-CN',
    htmlLang: 'zh-CN',
    sendLink: '寄件',
    textTab: '文本',
    fileTab: '文件',
    textField: { 2023: '发送文本', 2024: '文本内容' },
    sendText: { 2023: '发送文本', 2024: '分享' },
    sendFile: { 2023: '发送文件', 2024: '分享' },
    copyCode: '复制取件码',
    codeField: '取件码',
    retrieve: '取件',
    download: '下载文件',
    passwordField: '管理员密码',
    signIn: '登录',
    adminHeading: { 2023: '文件列表', 2024: '仪表盘' },
    adminText: { 2023: '暂无分享', 2024: '分享总数' },
  },
  {
    name: 'English',
    locale: 'en-US',
    htmlLang: 'en',
    sendLink: 'Send',
    textTab: 'Text',
    fileTab: 'File',
    textField: { 2023: 'Send text', 2024: 'Text' },
    sendText: { 2023: 'Send text', 2024: 'Share' },
    sendFile: { 2023: 'Send file', 2024: 'Share' },
    copyCode: 'Copy code',
    codeField: 'Code',
    retrieve: 'Retrieve',
    download: 'Download file',
    passwordField: 'Administrator password',
    signIn: 'Sign in',
    adminHeading: { 2023: 'Shares', 2024: 'Dashboard' },
    adminText: { 2023: 'No shares yet', 2024: 'Shares in all' },
  },
]

for (const theme of ['2023', '2024']) {
  describe(`theme ${theme}`, () => {
    before(() => configure(server.base, { themesSelect: `themes/${theme}` }))

    for (const lang of languages) {
      test(`sends, retrieves and signs in in ${lang.name}`, async () => {
        const context = await newContext(browser, server.base, { locale: lang.locale })
        const page = await context.newPage()
        await open(page, server.base, '#/send')
        assert.equal(await page.locator('html').getAttribute('lang'), lang.htmlLang)
        await page.getByRole('link', { name: lang.sendLink, exact: true }).waitFor()

        // A text.
        if (theme === '2024')
          await page.getByRole('tab', { name: lang.textTab, exact: true }).click()
        const text = `hello ${Date.now()}`
        await page.getByLabel(lang.textField[theme], { exact: true }).fill(text)
        await page.getByRole('button', { name: lang.sendText[theme], exact: true }).click()
        const textCode = await readCode(page)
        await page.getByRole('button', { name: lang.copyCode }).waitFor()

        // A file.
        if (theme === '2024')
          await page.getByRole('tab', { name: lang.fileTab, exact: true }).click()
        await page.setInputFiles('input[type=file]', {
          name: 'notes.bin',
          mimeType: 'application/octet-stream',
          buffer: randomBytes(2048),
        })
        await page.getByRole('button', { name: lang.sendFile[theme], exact: true }).click()
        const fileCode = await readCode(page)
        assert.notEqual(fileCode, textCode)

        // Retrieving both by typing their codes.
        await open(page, server.base, '#/')
        await page.getByLabel(lang.codeField, { exact: true }).fill(textCode)
        if (theme === '2024') {
          await page.getByRole('button', { name: lang.retrieve, exact: true }).click()
        }
        await page.getByTestId('shared-text').waitFor()
        assert.match(await page.getByTestId('shared-text').innerText(), new RegExp(text))
        await open(page, server.base, '#/')
        await page.getByLabel(lang.codeField, { exact: true }).fill(fileCode)
        if (theme === '2024') {
          await page.getByRole('button', { name: lang.retrieve, exact: true }).click()
        }
        await page.getByRole('link', { name: lang.download }).waitFor()

        // Signing in.
        await open(page, server.base, theme === '2024' ? '#/login' : '#/admin')
        await page.getByLabel(lang.passwordField).fill(password)
        await page.getByRole('button', { name: lang.signIn, exact: true }).click()
        await page.getByRole('heading', { name: lang.adminHeading[theme], exact: true }).waitFor()
        if (theme === '2024') await page.getByText(lang.adminText[theme], { exact: true }).waitFor()
        assert.deepEqual(context.foreign, [])
        await context.close()
      })
    }

    test('the language chosen in the header is kept across a reload', async () => {
      const context = await newContext(browser, server.base, { locale: 'zh-CN' })
      const page = await context.newPage()
      await open(page, server.base, '#/')
      await page.getByRole('link', { name: '寄件', exact: true }).waitFor()
      await page.getByTestId('language-switch').selectOption('en')
      await page.getByRole('link', { name: 'Send', exact: true }).waitFor()
      assert.equal(await page.locator('html').getAttribute('lang'), 'en')
      await page.reload()
      await page.getByRole('link', { name: 'Send', exact: true }).waitFor()
      assert.equal(await page.locator('html').getAttribute('lang'), 'en')
      assert.equal(await page.getByTestId('language-switch').inputValue(), 'en')
      await page.getByTestId('language-switch').selectOption('zh')
      await page.reload()
      await page.getByRole('link', { name: '寄件', exact: true }).waitFor()
      assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN')
      await context.close()
    })

    // Without a choice: English for an English first preference, Chinese for anything else.
    for (const [locale, sendLink] of [
      ['en-GB', 'Send'],
      ['en', 'Send'],
      ['zh-TW', '寄件'],
      ['fr-FR', '寄件'],
    ]) {
      test(`a browser preferring ${locale} opens with "${sendLink}"`, async () => {
        const context = await newContext(browser, server.base, { locale })
        const page = await context.newPage()
        await open(page, server.base, '#/')
        await page.getByRole('link', { name: sendLink, exact: true }).waitFor()
        assert.equal(
          await page.getByTestId('language-switch').inputValue(),
          sendLink === 'Send' ? 'en' : 'zh',
        )
        await context.close()
      })
    }

    // The lookup's refusal as the service words it, and as the English page shows it.
    for (const [message, shown] of [
      ['文件不存在', 'No such file'],
      ['文件大小超过限制，最大为 10.00 MB', 'The file is too large; the most allowed is 10.00 MB'],
      ['一条页面不认识的消息', '一条页面不认识的消息'],
    ]) {
      test(`the service's "${message}" shows as "${shown}" in English`, async () => {
        const context = await newContext(browser, server.base, { locale: 'en-US' })
        const page = await context.newPage()
        await page.route('**/share/select/', (route) =>
          route.fulfill({
            status: 404,
            contentType: 'application/json',
            body: JSON.stringify({ code: 404, message, detail: null }),
          }),
        )
        await open(page, server.base, '#/')
        await page.getByLabel('Code', { exact: true }).fill('ABCDE')
        if (theme === '2024')
          await page.getByRole('button', { name: 'Retrieve', exact: true }).click()
        const alert = page.getByRole('alert')
        await alert.waitFor()
        assert.equal((await alert.innerText()).trim(), shown)
        await context.close()
      })
    }
  })
}
