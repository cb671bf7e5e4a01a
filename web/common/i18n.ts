// The pages' language: Chinese or English. Texts are written in Chinese where they are used and
// the Chinese text is the message's key, so the Chinese table holds nothing and a key shows as
// it stands (with its {placeholders} filled). The English table is loaded when first needed.
import { createI18n, type MessageCompiler, type MessageContext } from 'vue-i18n'

export type Language = 'zh' | 'en'
export const languages: { value: Language; label: string }[] = [
  { value: 'zh', label: '中文' },
  { value: 'en', label: 'English' },
]

const storageKey = 'language'

// Messages are plain texts with {name} placeholders, nothing more.
const compile: MessageCompiler = (message) => {
  const text = typeof message === 'string' ? message : ''
  return (ctx: MessageContext) =>
    text.replace(/\{(\w+)\}/g, (_, name: string) => String(ctx.named(name)))
}

export const i18n = createI18n({
  legacy: false,
  locale: 'zh',
  fallbackLocale: false,
  // English is filled in when first chosen.
  messages: { zh: {}, en: {} } as Record<Language, Record<string, string>>,
  // Flat tables: a key is a whole text and may hold dots or spaces.
  messageResolver: (obj: unknown, key: string) => (obj as Record<string, string>)[key] ?? null,
  messageCompiler: compile,
  fallbackFormat: true,
  missingWarn: false,
  fallbackWarn: false,
})

type Params = Record<string, unknown>
export function t(key: string, params: Params = {}): string {
  return i18n.global.t(key, params)
}

export function language(): Language {
  return i18n.global.locale.value as Language
}

// The language chosen in this browser, or else the browser's first preferred one: English when
// that is English, Chinese otherwise.
export function initialLanguage(): Language {
  const saved = localStorage.getItem(storageKey)
  if (saved === 'zh' || saved === 'en') return saved
  const first = (navigator.languages?.[0] ?? navigator.language ?? '').toLowerCase()
  return first === 'en' || first.startsWith('en-') ? 'en' : 'zh'
}

async function apply(lang: Language): Promise<void> {
  if (lang === 'en' && Object.keys(i18n.global.getLocaleMessage('en')).length === 0) {
    const { default: en } = await import('./locales/en')
    i18n.global.setLocaleMessage('en', en)
  }
  i18n.global.locale.value = lang
  document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN'
}

// Switches the pages to `lang` and remembers the choice.
export async function setLanguage(lang: Language): Promise<void> {
  localStorage.setItem(storageKey, lang)
  await apply(lang)
}

// Starts in the language this browser asks for; resolves once its messages are in place.
export function startLanguage(): Promise<void> {
  return apply(initialLanguage())
}

// Texts the server sends (always Chinese) as the page's language says them: a known text or
// pattern is translated, any other text is shown as it came.
export function serverText(message: string): string {
  if (language() === 'zh') return message
  const en = i18n.global.getLocaleMessage('en') as Record<string, string>
  const whole = en[message]
  if (typeof whole === 'string') return t(message)
  for (const [pattern, render] of serverPatterns) {
    const m = pattern.exec(message)
    if (m) return render(m)
  }
  return message
}

const serverPatterns: [RegExp, (m: RegExpExecArray) => string][] = [
  [
    /^(?:文件)?大小超过限制[,，]\s*最大为\s*([\d.]+) MB$/,
    (m) => t('文件大小超过限制，最大为 {mb} MB', { mb: m[1] }),
  ],
  [
    /^实际上传大小超过限制，最大为 ([\d.]+) MB$/,
    (m) => t('实际上传大小超过限制，最大为 {mb} MB', { mb: m[1] }),
  ],
  [
    /^累计上传大小超过限制，最大为 ([\d.]+) MB$/,
    (m) => t('累计上传大小超过限制，最大为 {mb} MB', { mb: m[1] }),
  ],
  [
    /^文件大小与声明不符: 声明 (-?\d+) 字节, 实际 (\d+) 字节$/,
    (m) => t('文件大小与声明不符: 声明 {a} 字节, 实际 {b} 字节', { a: m[1], b: m[2] }),
  ],
  [
    /^分片大小超过声明值: 最大 (\d+), 实际 (\d+)$/,
    (m) => t('分片大小超过声明值: 最大 {a}, 实际 {b}', { a: m[1], b: m[2] }),
  ],
  [/^请求失败（(\d+)）$/, (m) => t('请求失败（{status}）', { status: m[1] })],
]
