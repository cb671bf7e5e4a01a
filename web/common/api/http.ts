import { serverText, t } from '@common/i18n'
// The server answers every JSON request with an envelope {code, message, detail}; `message`
// carries the reason of a failure and `detail` is present on success only.
// A failure carries the HTTP status (0 when no answer came) and the envelope's `code` when it had
// one.
export type ApiResult<T> =
  { ok: true; detail: T } | { ok: false; status: number; code?: number; message: string }

export type AuthMode = {
  tokenKey: string
  // true: send "Bearer <token>" even when none is stored (the text null then follows Bearer)
  alwaysSend: boolean
  onRefused: (status: number) => void
}

let auth: AuthMode = { tokenKey: 'token', alwaysSend: false, onRefused: () => {} }

export function configureAuth(mode: AuthMode): void {
  auth = mode
}

export function getToken(): string | null {
  return localStorage.getItem(auth.tokenKey)
}

export function setToken(token: string | null): void {
  if (token === null) localStorage.removeItem(auth.tokenKey)
  else localStorage.setItem(auth.tokenKey, token)
}

export function authHeaders(): Record<string, string> {
  const token = getToken()
  if (token === null && !auth.alwaysSend) return {}
  return { Authorization: `Bearer ${token}` }
}

export const networkFailure = '网络错误，请检查连接后重试'

// Reads an envelope out of a parsed body and a status.
export function readEnvelope<T>(status: number, body: unknown): ApiResult<T> {
  const env = (body ?? {}) as { code?: number; message?: string; detail?: T }
  if (status >= 200 && status < 300 && env.code === 200)
    return { ok: true, detail: env.detail as T }
  if (status < 200 || status >= 300) auth.onRefused(status)
  return {
    ok: false,
    status,
    code: env.code,
    message: env.message ? serverText(env.message) : t('请求失败（{status}）', { status }),
  }
}

export async function request<T>(path: string, init: RequestInit = {}): Promise<ApiResult<T>> {
  const headers = new Headers(init.headers)
  for (const [k, v] of Object.entries(authHeaders())) headers.set(k, v)
  let res: Response
  try {
    res = await fetch(path, { ...init, headers })
  } catch {
    return { ok: false, status: 0, message: t(networkFailure) }
  }
  const body = await res.json().catch(() => null)
  return readEnvelope<T>(res.status, body)
}

export function getJson<T>(path: string, query?: Record<string, string | number>) {
  const qs = query
    ? '?' + new URLSearchParams(Object.entries(query).map(([k, v]) => [k, String(v)]))
    : ''
  return request<T>(path + qs)
}

export function sendJson<T>(method: string, path: string, body: unknown) {
  return request<T>(path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  })
}
