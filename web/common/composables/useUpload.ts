import { ref } from 'vue'
import type { ApiResult } from '@common/api/http'
import { shareFileForm, shareTextForm, type Expiry, type ShareAnswer } from '@common/api/share'
import { chunkPath, completeUpload, initChunkUpload } from '@common/api/chunk'
import { fileFingerprint } from '@common/fingerprint'
import { postForm, ProgressMeter, type Progress } from '@common/upload'

export const chunkSize = 5 * 1024 * 1024

// Sends texts and files, direct or in chunks, and exposes the progress for the page.
export function useUpload(paths: { text: string; file: string }) {
  const busy = ref(false)
  const progress = ref<Progress | null>(null)
  const phase = ref('')

  async function run<T>(fn: () => Promise<ApiResult<T>>): Promise<ApiResult<T>> {
    busy.value = true
    try {
      return await fn()
    } finally {
      busy.value = false
    }
  }

  function track(total: number, base = 0) {
    const meter = new ProgressMeter(total)
    return (loaded: number) => {
      progress.value = meter.update(base + loaded)
    }
  }

  function sendText(text: string, e: Expiry) {
    return run(() => {
      const size = new Blob([text]).size
      const on = track(size)
      phase.value = '上传中'
      return postForm<ShareAnswer>(paths.text, shareTextForm(text, e), (l, t) =>
        on(Math.min(size, (l * size) / Math.max(t, 1))),
      )
    })
  }

  function sendFile(file: File, e: Expiry) {
    return run(() => {
      const on = track(file.size)
      phase.value = '上传中'
      return postForm<ShareAnswer>(paths.file, shareFileForm(file, e), (l, t) =>
        on(Math.min(file.size, (l * file.size) / Math.max(t, 1))),
      )
    })
  }

  // Opens (or resumes) an upload session, sends the chunks the server lacks one after another
  // and completes it.
  function sendChunked(file: File, e: Expiry): Promise<ApiResult<ShareAnswer>> {
    return run(async () => {
      phase.value = '计算文件指纹'
      const file_hash = await fileFingerprint(file)
      const init = await initChunkUpload({
        file_name: file.name,
        file_size: file.size,
        chunk_size: chunkSize,
        file_hash,
      })
      if (!init.ok) return init
      if (init.detail.existed) return { ok: true, detail: init.detail as unknown as ShareAnswer }
      const done = new Set(init.detail.uploaded_chunks ?? [])
      const count = Math.ceil(file.size / chunkSize)
      let sent = 0
      for (let i = 0; i < count; i++)
        if (done.has(i)) sent += Math.min(chunkSize, file.size - i * chunkSize)
      const meter = new ProgressMeter(file.size, sent)
      progress.value = meter.update(sent)
      phase.value = '上传中'
      for (let i = 0; i < count; i++) {
        if (done.has(i)) continue
        const part = file.slice(i * chunkSize, Math.min(file.size, (i + 1) * chunkSize), file.type)
        const body = new FormData()
        body.append('chunk', part, file.name)
        const base = sent
        const r = await postForm<unknown>(chunkPath(init.detail.upload_id, i), body, (l, t) => {
          progress.value = meter.update(
            base + Math.min(part.size, (l * part.size) / Math.max(t, 1)),
          )
        })
        if (!r.ok) return r
        sent += part.size
        progress.value = meter.update(sent)
      }
      phase.value = '合并文件'
      const value = Number.parseInt(String(e.expire_value), 10)
      return completeUpload(init.detail.upload_id, Number.isNaN(value) ? 1 : value, e.expire_style)
    })
  }

  function reset() {
    progress.value = null
    phase.value = ''
  }

  return { busy, progress, phase, sendText, sendFile, sendChunked, reset }
}
