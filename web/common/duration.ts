import { t } from '@common/i18n'
// Durations in the units people think in. Settings keep them as whole seconds or minutes; forms
// show and take them as a number of days, hours or minutes and convert at their edge.

export type TimeUnit = { name: string; seconds: number }

export const day: TimeUnit = { name: '天', seconds: 86400 }
export const hour: TimeUnit = { name: '小时', seconds: 3600 }
export const minute: TimeUnit = { name: '分钟', seconds: 60 }
export const second: TimeUnit = { name: '秒', seconds: 1 }

// Largest first.
const units = [day, hour, minute, second]

// The largest unit that holds `seconds` a whole number of times (seconds when nothing larger
// does, and days for 0).
export function naturalUnit(seconds: number): TimeUnit {
  if (seconds === 0) return day
  return units.find((u) => Number.isInteger(seconds / u.seconds)) ?? second
}

// "7 天", "2 小时", "90 分钟", "45 秒".
export function describeDuration(seconds: number): string {
  const u = naturalUnit(seconds)
  return `${seconds / u.seconds} ${t(u.name)}`
}

// The units a form offers for a duration: days, hours and minutes, and seconds too while
// `seconds` is not a whole number of minutes.
export function unitsFor(seconds: number): TimeUnit[] {
  return Number.isInteger(seconds / 60) ? [day, hour, minute] : units
}
