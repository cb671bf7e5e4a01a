import { computed, ref, watch } from 'vue'
import { isSingleFile, zipName, type Entry } from '@common/bundle'

export type ZipPlan = { name: string; size: number | null }

// The files picked for a share. One file goes as itself; several files, or a folder, go as one
// ZIP, whose name and size (known once the packer has loaded) `zip` gives.
export function usePicked() {
  const entries = ref<Entry[]>([])
  const zip = ref<ZipPlan | null>(null)
  const single = computed(() => (isSingleFile(entries.value) ? entries.value[0].file : null))

  // The ZIP's name and size for the entries picked (null for none or a single file).
  async function plan(): Promise<{ name: string; size: number } | null> {
    const list = entries.value
    if (list.length === 0 || isSingleFile(list)) return null
    const { zipLength } = await import('@common/zip')
    return { name: zipName(list), size: zipLength(list) }
  }

  watch(entries, async (list) => {
    zip.value = list.length === 0 || isSingleFile(list) ? null : { name: zipName(list), size: null }
    const p = await plan()
    if (entries.value === list) zip.value = p
  })

  return { entries, zip, single, plan }
}
