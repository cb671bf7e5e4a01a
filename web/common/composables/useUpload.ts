import { ref } from 'vue'
import type { ApiResult } from '@common/api/http'
import { shareFileForm, shareTextForm, type Expiry, type ShareAnswer } from '@common/api/share'
import { cancelChunkUpload, chunkPath, completeUpload, initChunkUpload } from '@common/api/chunk'
import { explainRefusal } from '@common/expire'
import { fileFingerprint, streamFingerprint } from '@common/fingerprint'
import { publicConfig } from '@common/settings'
import { indexedBlocks, type UploadSource } from '@common/source'
import { totalSize, type Entry } from '@common/bundle'
import { postForm, ProgressMeter, uploadCancelled, type Progress } from '@common/upload'

export const chunkSize = 5 * 1024 * 1024

const cancelled = { ok: false, status: 0, message: uploadCancelled } as const

// Asks before the page is left while something is being sent.
function askBeforeLeaving(e: BeforeUnloadEvent) {
  e.preventDefault()
  e.returnValue = '' // older browsers ask only when this is set
}

// Sends texts and files, direct or in chunks, and exposes the progress for the page. An upload
// can be cancelled until a chunked one is being completed; leaving the page meanwhile asks first.
// A chunked upload keeps up to `chunksAtOnce` chunk requests in flight.
export function useUpload(paths: { text: string; file: string }, chunksAtOnce = 1) {
  const busy = ref(false)
  const progress = ref<Progress | null>(null)
  const phase = ref('')
  // The share of a chunked upload that was already on the server when it resumed, in whole
  // percent; null for an upload that started afresh.
  const resumed = ref<number | null>(null)
  const cancellable = ref(false)
  let controller: AbortController | null = null

  async function run<T>(fn: (signal: AbortSignal) => Promise<ApiResult<T>>) {
    const own = new AbortController()
    controller = own
    busy.value = true
    cancellable.value = true
    window.addEventListener('beforeunload', askBeforeLeaving)
    try {
      const r = await fn(own.signal)
      if (own.signal.aborted && !r.ok) reset()
      return r.ok ? r : { ...r, message: explainRefusal(r.message, publicConfig) }
    } finally {
      window.removeEventListener('beforeunload', askBeforeLeaving)
      busy.value = false
      cancellable.value = false
      if (controller === own) controller = null
    }
  }

  function track(total: number, base = 0) {
    const meter = new ProgressMeter(total)
    progress.value = meter.update(base)
    return (loaded: number) => {
      progress.value = meter.update(base + loaded)
    }
  }

  function sendText(text: string, e: Expiry) {
    return run((signal) => {
      const size = new Blob([text]).size
      phase.value = '上传中'
      const on = track(size)
      return postForm<ShareAnswer>(
        paths.text,
        shareTextForm(text, e),
        (l, t) => on(Math.min(size, (l * size) / Math.max(t, 1))),
        signal,
      )
    })
  }

  function fileJob(file: File, e: Expiry) {
    return (signal: AbortSignal) => {
      phase.value = '上传中'
      const on = track(file.size)
      return postForm<ShareAnswer>(
        paths.file,
        shareFileForm(file, e),
        (l, t) => on(Math.min(file.size, (l * file.size) / Math.max(t, 1))),
        signal,
      )
    }
  }

  function sendFile(file: File, e: Expiry) {
    return run(fileJob(file, e))
  }

  // Drops the server's session of a cancelled chunked upload.
  async function abandon(uploadId: string): Promise<ApiResult<ShareAnswer>> {
    phase.value = '正在取消'
    await cancelChunkUpload(uploadId)
    return cancelled
  }

  // Sends the chunks of `source` that are not `done`, up to `chunksAtOnce` at a time, showing
  // the bytes sent so far (`sent` at first) as they go. Answers the first refusal, once the
  // chunks in flight have ended; the ones that went through stay for a resumed upload.
  async function sendChunks(
    id: string,
    source: UploadSource,
    done: Set<number>,
    sent: number,
    signal: AbortSignal,
  ): Promise<ApiResult<unknown>> {
    const meter = new ProgressMeter(source.size, sent)
    const partly = new Map<number, number>() // the bytes sent so far of each chunk in flight
    const show = () => {
      let total = sent
      for (const bytes of partly.values()) total += bytes
      progress.value = meter.update(total)
    }
    show()
    let refused: ApiResult<unknown> | null = null
    async function send(i: number, part: Blob) {
      const body = new FormData()
      body.append('chunk', new Blob([part], { type: source.type }), source.name)
      partly.set(i, 0)
      const r = await postForm<unknown>(
        chunkPath(id, i),
        body,
        (l, t) => {
          partly.set(i, Math.min(part.size, (l * part.size) / Math.max(t, 1)))
          show()
        },
        signal,
      )
      partly.delete(i)
      if (r.ok) sent += part.size
      else refused ??= r
      show()
    }
    const inFlight = new Set<Promise<void>>()
    for await (const [i, part] of indexedBlocks(source, chunkSize)) {
      if (done.has(i)) continue
      const request: Promise<void> = send(i, part).finally(() => inFlight.delete(request))
      inFlight.add(request)
      if (inFlight.size >= chunksAtOnce) await Promise.race(inFlight)
      if (refused || signal.aborted) break // before the next block is cut
    }
    await Promise.all(inFlight)
    return refused ?? { ok: true, detail: null }
  }

  // Opens (or resumes) an upload session, sends the chunks the server lacks and completes it.
  function chunkJob(source: UploadSource, e: Expiry) {
    return async (signal: AbortSignal): Promise<ApiResult<ShareAnswer>> => {
      phase.value = '计算文件指纹'
      track(source.size)
      const file_hash = await (source instanceof File
        ? fileFingerprint(source)
        : streamFingerprint(source))
      if (signal.aborted) return cancelled
      const init = await initChunkUpload({
        file_name: source.name,
        file_size: source.size,
        chunk_size: chunkSize,
        file_hash,
      })
      if (!init.ok) return init
      if (init.detail.existed) return { ok: true, detail: init.detail as unknown as ShareAnswer }
      const id = init.detail.upload_id
      if (signal.aborted) return abandon(id)
      const done = new Set(init.detail.uploaded_chunks ?? [])
      const count = Math.ceil(source.size / chunkSize)
      let sent = 0
      for (let i = 0; i < count; i++)
        if (done.has(i)) sent += Math.min(chunkSize, source.size - i * chunkSize)
      if (sent > 0) resumed.value = Math.floor((sent / source.size) * 100)
      phase.value = '上传中'
      const chunks = await sendChunks(id, source, done, sent, signal)
      if (signal.aborted) return abandon(id)
      if (!chunks.ok) return chunks
      // Completion merges the file on the server; from here on it is no longer cancelled.
      cancellable.value = false
      phase.value = '合并文件'
      const value = Number.parseInt(String(e.expire_value), 10)
      return completeUpload(id, Number.isNaN(value) ? 1 : value, e.expire_style)
    }
  }

  function sendChunked(source: UploadSource, e: Expiry): Promise<ApiResult<ShareAnswer>> {
    return run(chunkJob(source, e))
  }

  // Several files as one ZIP named `name`. Sent in one request, the ZIP is made whole first; in
  // chunks, it is made as a stream twice over, once for its fingerprint and once to be sent.
  function sendZip(entries: Entry[], name: string, e: Expiry, chunked: boolean) {
    return run(async (signal) => {
      phase.value = '打包中'
      track(totalSize(entries))
      const zip = await import('@common/zip')
      const size = zip.zipLength(entries)
      if (chunked) {
        const lastModified = Math.max(...entries.map((x) => x.file.lastModified))
        const source = { name, size, type: 'application/zip', lastModified }
        return chunkJob({ ...source, open: () => zip.zipStream(entries) }, e)(signal)
      }
      const file = await zip.zipFile(entries, name)
      if (signal.aborted) return cancelled
      return fileJob(file, e)(signal)
    })
  }

  // Stops the upload under way: a request in flight is aborted, and a chunked upload's session
  // is dropped on the server. The upload then answers `uploadCancelled`.
  function cancel() {
    if (!cancellable.value || !controller) return
    phase.value = '正在取消'
    controller.abort()
  }

  function reset() {
    progress.value = null
    phase.value = ''
    resumed.value = null
  }

  return {
    busy,
    progress,
    phase,
    resumed,
    cancellable,
    sendText,
    sendFile,
    sendChunked,
    sendZip,
    cancel,
    reset,
  }
}
