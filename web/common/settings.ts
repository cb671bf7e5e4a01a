import { reactive } from 'vue'
import { getPublicConfig, type PublicConfig } from './api/index'

const storageKey = 'config'

const defaults: PublicConfig = {
  name: '',
  description: '',
  explain: '',
  uploadSize: 10485760,
  expireStyle: ['day', 'hour', 'minute', 'forever', 'count'],
  enableChunk: 0,
  openUpload: 1,
  notify_title: '',
  notify_content: '',
  show_admin_address: 0,
  max_save_seconds: 0,
}

function stored(): PublicConfig {
  try {
    return { ...defaults, ...JSON.parse(localStorage.getItem(storageKey) ?? '{}') }
  } catch {
    return { ...defaults }
  }
}

// The public settings, kept in browser storage so the page starts with the last known values.
export const publicConfig = reactive<PublicConfig>(stored())

export async function loadPublicConfig(): Promise<PublicConfig> {
  const r = await getPublicConfig()
  if (r.ok) {
    Object.assign(publicConfig, r.detail, { expireStyle: r.detail.expireStyle ?? [] })
    localStorage.setItem(storageKey, JSON.stringify(publicConfig))
  }
  return publicConfig
}

// True the first time a given title and content are seen in this browser.
export function shouldNotify(title: string, content: string): boolean {
  if (!title && !content) return false
  const key = 'notified'
  const seen = JSON.stringify([title, content])
  if (localStorage.getItem(key) === seen) return false
  localStorage.setItem(key, seen)
  return true
}

// The code given after "#/" as "?code=XXXXX".
export function codeFromLocation(hash = location.hash): string {
  const q = hash.indexOf('?')
  if (q < 0) return ''
  return new URLSearchParams(hash.slice(q + 1)).get('code') ?? ''
}

export function retrievalLink(code: string): string {
  return `${location.origin}/#/?code=${encodeURIComponent(code)}`
}
