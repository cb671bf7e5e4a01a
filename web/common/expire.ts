import { serverText, t } from './i18n'
import type { PublicConfig } from './api/index'
import { describeDuration } from './duration'
import { formatBytes, formatTime } from './format'

export const styleLabels: Record<string, string> = {
  day: '天',
  hour: '小时',
  minute: '分钟',
  count: '次数',
  forever: '永久',
}

const styleSeconds: Record<string, number> = { day: 86400, hour: 3600, minute: 60 }

// `file`: what is sent as a file (its size), and whether it is a ZIP of several files.
export type UploadCheck = {
  file?: { size: number; zipped?: boolean }
  style: string
  value: number
  hasToken: boolean
}

// The refusals the server would give, checked before anything is sent. Returns the message, or
// null when the upload may go ahead.
export function checkUpload(
  cfg: PublicConfig,
  c: UploadCheck,
  checkLifetime: boolean,
): string | null {
  if (cfg.openUpload === 0 && !c.hasToken) return t('本站未开启游客上传，如需上传请先登录后台')
  if (c.file && c.file.size > cfg.uploadSize) {
    if (c.file.zipped) {
      return t('打包后的 ZIP 为 {size}，超过了大小限制 {limit}，请减少文件', {
        size: formatBytes(c.file.size),
        limit: formatBytes(cfg.uploadSize),
      })
    }
    return t('文件大小超过限制，最大为 {mb} MB', { mb: (cfg.uploadSize / 1024 / 1024).toFixed(2) })
  }
  const unit = styleSeconds[c.style]
  if (checkLifetime && unit && cfg.max_save_seconds > 0 && c.value * unit > cfg.max_save_seconds) {
    return lifetimeTooLong(cfg.max_save_seconds)
  }
  if (c.style !== 'forever' && !(c.value >= 1)) return t('请输入有效的保存时长')
  return null
}

function lifetimeTooLong(maxSeconds: number): string {
  return t('保存时间超过限制，最长为 {d}', { d: describeDuration(maxSeconds) })
}

// The service refuses a lifetime past the longest allowed with a text that always names 7 days,
// whatever the setting.
const serviceLifetimeRefusal = '限制最长时间为 7天，可换用其他方式'

// A refusal as the page shows it: the service's lifetime refusal names the real longest lifetime
// when one is set, and a longest lifetime given in minutes ("最长为 1440 分钟") is said in its
// natural unit ("最长为 1 天"). Anything else is shown as it came.
export function explainRefusal(message: string, cfg: PublicConfig): string {
  if (message === serverText(serviceLifetimeRefusal) && cfg.max_save_seconds > 0) {
    return lifetimeTooLong(cfg.max_save_seconds)
  }
  return message.replace(
    /最长为 (\d+) 分钟/,
    (_, minutes: string) => `最长为 ${describeDuration(Number(minutes) * 60)}`,
  )
}

// What a new share's result says about its lifetime, as chosen when it was sent: the moment it
// expires (counted from `now`, in this browser's zone, as the service counts from its arrival),
// how many retrievals it allows, or that it never expires.
export function describeExpiry(style: string, value: number, now = new Date()): string {
  if (style === 'forever') return t('永久有效')
  const at = new Date(now)
  if (style === 'day') at.setDate(at.getDate() + value)
  else if (styleSeconds[style]) at.setTime(at.getTime() + value * styleSeconds[style] * 1000)
  else at.setDate(at.getDate() + 1) // a count, or a style the service does not know: one day
  const until = t('有效期至 {time}', { time: formatTime(at.toISOString()) })
  return style === 'count' ? t('可取 {n} 次，{until}', { n: value, until }) : until
}
