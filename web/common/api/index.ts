import { request } from './http'

// The public settings every page reads at load time.
export type PublicConfig = {
  name: string
  description: string
  explain: string
  uploadSize: number
  expireStyle: string[]
  enableChunk: number
  openUpload: number
  notify_title: string
  notify_content: string
  show_admin_address: number
  max_save_seconds: number
}

export function getPublicConfig() {
  return request<PublicConfig>('/', { method: 'POST' })
}
