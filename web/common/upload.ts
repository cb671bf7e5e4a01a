import { t } from '@common/i18n'
import { authHeaders, readEnvelope, networkFailure, type ApiResult } from './api/http'

export type Progress = { loaded: number; total: number; speed: number; secondsLeft: number }

// What a cancelled upload answers.
export const uploadCancelled = '上传已取消'

// Posts a form with XMLHttpRequest so the page can show how far the upload got.
// `onProgress` receives bytes sent so far within this request. Aborting `signal` stops the
// request; it then answers status 0 with `uploadCancelled`.
export function postForm<T>(
  path: string,
  body: FormData,
  onProgress: (loaded: number, total: number) => void,
  signal?: AbortSignal,
): Promise<ApiResult<T>> {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve({ ok: false, status: 0, message: t(uploadCancelled) })
    const xhr = new XMLHttpRequest()
    xhr.open('POST', path)
    for (const [k, v] of Object.entries(authHeaders())) xhr.setRequestHeader(k, v)
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.total)
    xhr.onload = () => {
      let parsed: unknown
      try {
        parsed = JSON.parse(xhr.responseText)
      } catch {
        parsed = null
      }
      resolve(readEnvelope<T>(xhr.status, parsed))
    }
    xhr.onerror = () => resolve({ ok: false, status: 0, message: t(networkFailure) })
    xhr.onabort = () => resolve({ ok: false, status: 0, message: t(uploadCancelled) })
    signal?.addEventListener('abort', () => xhr.abort(), { once: true })
    xhr.send(body)
  })
}

// Turns running byte counts into speed and time left, smoothed over the last few seconds.
export class ProgressMeter {
  private samples: { t: number; loaded: number }[] = []
  private readonly start: { t: number; loaded: number }
  // `initial`: bytes already on the server when the meter starts (they add nothing to the speed).
  constructor(
    private readonly total: number,
    initial = 0,
    private readonly now: () => number = () => performance.now(),
  ) {
    this.start = { t: now(), loaded: initial }
  }

  update(loaded: number): Progress {
    const t = this.now()
    this.samples.push({ t, loaded })
    while (this.samples.length > 2 && t - this.samples[0].t > 3000) this.samples.shift()
    // A request that finished within one sample still gets its average speed.
    const first = this.samples.length > 1 && t > this.samples[0].t ? this.samples[0] : this.start
    const dt = (t - first.t) / 1000
    const speed = dt > 0 ? (loaded - first.loaded) / dt : 0
    const secondsLeft = speed > 0 ? (this.total - loaded) / speed : Infinity
    return { loaded, total: this.total, speed, secondsLeft }
  }
}
