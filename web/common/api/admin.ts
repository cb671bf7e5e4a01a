import { t } from '@common/i18n'
import { dispositionFileName } from '@common/disposition'
import { authHeaders, getJson, readEnvelope, request, sendJson, type ApiResult } from './http'

export type ShareRecord = {
  id: number
  code: string
  prefix: string
  suffix: string
  uuid_file_name: string
  file_path: string
  size: number
  text: string
  expired_at: string | null
  expired_count: number
  used_count: number
  created_at: string
  file_hash: string
  is_chunked: boolean
  upload_id: string
}
export type FileListAnswer = { data: ShareRecord[]; total: number; page: number; size: number }
export type Dashboard = {
  totalFiles: number
  storageUsed: number | string
  yesterdaySize: number | string
  todaySize: number | string
  yesterdayCount: number
  todayCount: number
  sysUptime: number | string
}
export type LocalEntry = { file: string; ctime: string; size: number }
export type Settings = Record<string, unknown>

export function login(password: string) {
  return sendJson<{ token: string; token_type: string }>('POST', '/admin/login', { password })
}

export function getDashboard() {
  return getJson<Dashboard>('/admin/dashboard')
}

export function listFiles(query: Record<string, string | number>) {
  return getJson<FileListAnswer>('/admin/file/list', query)
}

export function updateFile(body: {
  id: number
  code: string
  prefix: string
  suffix: string
  expired_at: string
  expired_count: number
}) {
  return sendJson<string>('PATCH', '/admin/file/update', body)
}

export function deleteFile(id: number) {
  return sendJson<string>('DELETE', '/admin/file/delete', { id })
}

// The answer is the file itself, named by its Content-Disposition.
export async function downloadFile(
  id: number,
): Promise<ApiResult<{ blob: Blob; name: string } | { text: string }>> {
  let res: Response
  try {
    res = await fetch(`/admin/file/download?id=${id}`, { headers: authHeaders() })
  } catch {
    return { ok: false, status: 0, message: t('网络错误，请检查连接后重试') }
  }
  const type = res.headers.get('Content-Type') ?? ''
  if (!res.ok || type.startsWith('application/json')) {
    const env = readEnvelope<string>(res.status, await res.json().catch(() => null))
    return env.ok ? { ok: true, detail: { text: env.detail } } : env
  }
  const name = dispositionFileName(res.headers.get('Content-Disposition') ?? '') ?? `file-${id}`
  return { ok: true, detail: { blob: await res.blob(), name } }
}

export function getConfig() {
  return getJson<Settings>('/admin/config/get')
}

export function updateConfig(settings: Settings) {
  return sendJson<string>('PATCH', '/admin/config/update', settings)
}

export function localLists() {
  return getJson<LocalEntry[] | null>('/admin/local/lists')
}

export function deleteLocal(filename: string) {
  return sendJson<string>('DELETE', '/admin/local/delete', { filename })
}

export function shareLocal(filename: string, expire_style: string, expire_value: number) {
  return sendJson<{ code: string; name: string }>('POST', '/admin/local/share', {
    filename,
    expire_style,
    expire_value,
  })
}

export { request }
