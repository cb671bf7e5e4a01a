import { request, sendJson } from './http'

export type InitAnswer = {
  existed: boolean
  upload_id: string
  chunk_size?: number
  total_chunks?: number
  uploaded_chunks: number[] | null
  code?: string
  name?: string
}
export type CompleteAnswer = { code: string; name: string }

export function initChunkUpload(body: {
  file_name: string
  file_size: number
  chunk_size: number
  file_hash: string
}) {
  return sendJson<InitAnswer>('POST', '/chunk/upload/init/', body)
}

export function chunkPath(uploadId: string, index: number): string {
  return `/chunk/upload/chunk/${encodeURIComponent(uploadId)}/${index}`
}

export function completeUpload(uploadId: string, expire_value: number, expire_style: string) {
  return sendJson<CompleteAnswer>(
    'POST',
    `/chunk/upload/complete/${encodeURIComponent(uploadId)}`,
    { expire_value, expire_style },
  )
}

// Drops an unfinished upload session and the chunks the server holds for it.
export function cancelChunkUpload(uploadId: string) {
  return request<string>(`/chunk/upload/${encodeURIComponent(uploadId)}`, { method: 'DELETE' })
}
