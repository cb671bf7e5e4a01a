import { language, t } from './i18n'

// Moments as English readers write them ("Jan 2, 2027, 10:00 AM").
const englishTime = new Intl.DateTimeFormat('en', { dateStyle: 'medium', timeStyle: 'short' })

export function formatBytes(n: number | string): string {
  const v = typeof n === 'string' ? Number(n) : n
  if (!Number.isFinite(v)) return String(n)
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let x = v
  let i = 0
  while (Math.abs(x) >= 1024 && i < units.length - 1) {
    x /= 1024
    i++
  }
  return `${i === 0 ? x : x.toFixed(2)} ${units[i]}`
}

export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds)) return '--'
  const s = Math.max(0, Math.round(seconds))
  if (s < 60) return t('{s} 秒', { s })
  if (s < 3600) return t('{m} 分 {s} 秒', { m: Math.floor(s / 60), s: s % 60 })
  if (s < 86400)
    return t('{h} 小时 {m} 分', { h: Math.floor(s / 3600), m: Math.floor((s % 3600) / 60) })
  return t('{d} 天 {h} 小时', { d: Math.floor(s / 86400), h: Math.floor((s % 86400) / 3600) })
}

export function formatTime(rfc3339: string | null): string {
  if (!rfc3339) return t('永久')
  const d = new Date(rfc3339)
  if (Number.isNaN(d.getTime())) return rfc3339
  if (language() === 'en') return englishTime.format(d)
  const p = (x: number) => String(x).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`
}

// A moment as a datetime-local field shows it, "YYYY-MM-DDTHH:MM" in this browser's zone; '' for
// a text that is not a time.
export function toLocalInput(rfc3339: string): string {
  const d = new Date(rfc3339)
  if (Number.isNaN(d.getTime())) return ''
  const p = (x: number) => String(x).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`
}

// A datetime-local field's value, read in this browser's zone, as an RFC 3339 moment in UTC
// ("2027-01-01T02:00:00.000Z"); '' for an empty or unreadable value.
export function fromLocalInput(value: string): string {
  const d = new Date(value)
  return value && !Number.isNaN(d.getTime()) ? d.toISOString() : ''
}

// Uptime from the first-start time in milliseconds since the epoch.
export function formatUptime(sysStart: number | string, now = Date.now()): string {
  const start = Number(sysStart)
  if (!start) return '--'
  return formatDuration((now - start) / 1000)
}
