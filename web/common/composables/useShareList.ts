import { computed, ref } from 'vue'
import { listFiles, type ShareRecord } from '@common/api/admin'

// One page of the console's share records, the pager's state and a status line. `extra` adds
// query members (2024 searches by keyword; 2023 sends only page, size and total).
export function useShareList(extra: () => Record<string, string> = () => ({})) {
  const rows = ref<ShareRecord[]>([])
  const total = ref(0)
  const page = ref(1)
  const size = 10
  const message = ref('')
  const failed = ref(false)
  const pages = computed(() => Math.max(1, Math.ceil(total.value / size)))

  function say(ok: boolean, text: string) {
    failed.value = !ok
    message.value = text
  }

  // An action under way hides what the last one said, so an old success never stands for it.
  function hush() {
    message.value = ''
  }

  async function load() {
    const r = await listFiles({ page: page.value, size, total: total.value, ...extra() })
    if (!r.ok) return say(false, r.message)
    rows.value = r.detail.data ?? []
    total.value = r.detail.total
  }

  function go(p: number) {
    page.value = Math.min(Math.max(1, p), pages.value)
    load()
  }

  return { rows, total, page, pages, message, failed, say, hush, load, go }
}
