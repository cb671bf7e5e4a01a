import type { PublicConfig } from './api/index'

export const styleLabels: Record<string, string> = {
  day: '天',
  hour: '小时',
  minute: '分钟',
  count: '次数',
  forever: '永久',
}

const styleSeconds: Record<string, number> = { day: 86400, hour: 3600, minute: 60 }

export type UploadCheck = { file?: File; style: string; value: number; hasToken: boolean }

// The refusals the server would give, checked before anything is sent. Returns the message, or
// null when the upload may go ahead.
export function checkUpload(
  cfg: PublicConfig,
  c: UploadCheck,
  checkLifetime: boolean,
): string | null {
  if (cfg.openUpload === 0 && !c.hasToken) return '本站未开启游客上传，如需上传请先登录后台'
  if (c.file && c.file.size > cfg.uploadSize) {
    return `文件大小超过限制，最大为 ${(cfg.uploadSize / 1024 / 1024).toFixed(2)} MB`
  }
  const unit = styleSeconds[c.style]
  if (checkLifetime && unit && cfg.max_save_seconds > 0 && c.value * unit > cfg.max_save_seconds) {
    return `保存时间超过限制，最长为 ${Math.floor(cfg.max_save_seconds / 60)} 分钟`
  }
  if (c.style !== 'forever' && !(c.value >= 1)) return '请输入有效的保存时长'
  return null
}
