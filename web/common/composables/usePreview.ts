import { onBeforeUnmount, ref, watch, type Ref } from 'vue'
import { downloadShared } from '@common/api/share'
import { previewOf, type PreviewKind } from '@common/preview'

// The preview of a retrieved file: fetched through its download link as soon as the file shows
// (a download link counts no retrieval, so looking costs the share nothing), then given to the
// page as an object URL of the right type, or as text.
export function usePreview(file: Ref<{ name: string; size: number; link: string } | null>) {
  const kind = ref<PreviewKind | null>(null)
  const url = ref('')
  const text = ref('')
  const loading = ref(false)
  const failed = ref(false)
  let controller: AbortController | null = null

  function clear() {
    controller?.abort()
    controller = null
    if (url.value) URL.revokeObjectURL(url.value)
    url.value = ''
    text.value = ''
    failed.value = false
    loading.value = false
  }

  watch(
    file,
    async (f) => {
      clear()
      const p = f ? previewOf(f.name, f.size) : null
      kind.value = p?.kind ?? null
      if (!f || !p) return
      const own = new AbortController()
      controller = own
      loading.value = true
      const blob = await downloadShared(f.link, own.signal)
      if (own.signal.aborted) return
      loading.value = false
      if (!blob) {
        failed.value = true
        return
      }
      if (p.kind === 'text') text.value = await blob.text()
      else url.value = URL.createObjectURL(new Blob([blob], { type: p.type }))
    },
    { immediate: true },
  )
  onBeforeUnmount(clear)

  return { kind, url, text, loading, failed }
}
