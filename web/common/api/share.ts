import { request, sendJson } from './http'

export type ShareAnswer = { code: string; name?: string }
export type SelectAnswer = { code: string; name: string; size: number; text: string }

export type Expiry = { expire_value: number | string; expire_style: string }

function form(fields: Record<string, string | Blob>): FormData {
  const fd = new FormData()
  for (const [k, v] of Object.entries(fields)) fd.append(k, v)
  return fd
}

export function shareTextForm(text: string, e: Expiry): FormData {
  return form({ text, expire_value: String(e.expire_value), expire_style: e.expire_style })
}

export function shareFileForm(file: File, e: Expiry): FormData {
  return form({ file, expire_value: String(e.expire_value), expire_style: e.expire_style })
}

export function shareText(path: string, text: string, e: Expiry) {
  return request<ShareAnswer>(path, { method: 'POST', body: shareTextForm(text, e) })
}

export function selectFile(code: string) {
  return sendJson<SelectAnswer>('POST', '/share/select/', { code })
}

// A retrieval answer names a file when its text is a download link (or, for pages that ask,
// when its name is not "Text").
export function isFileAnswer(a: SelectAnswer, byName: boolean): boolean {
  return a.text.startsWith('/share/download') || (byName && a.name !== 'Text')
}

// The bytes of a shared file, fetched through its download link (which counts no retrieval);
// null when they did not come.
export async function downloadShared(link: string, signal?: AbortSignal): Promise<Blob | null> {
  try {
    const res = await fetch(link, { signal })
    return res.ok ? await res.blob() : null
  } catch {
    return null
  }
}
