import { t as tr } from '@common/i18n'
import { computed, onBeforeUnmount, onMounted, ref, watch } from 'vue'
import { useRoute } from 'vue-router'
import { selectFile, type SelectAnswer } from '@common/api/share'
import { codeFromLocation } from '@common/settings'

// After a failed lookup the service refuses every lookup from the same address (423) for a
// minute. The public settings do not say how long (`errorMinute` is not among them), so the page
// waits that minute.
const refusalMs = 60_000
// Browser storage: when the last failed lookup was answered, and until when lookups wait.
const failedKey = 'lookupFailedAt'
const waitKey = 'lookupWaitUntil'

function storedTime(key: string): number {
  return Number(localStorage.getItem(key)) || 0
}

// Looking up a share by its code. A code that comes with the page's address ("#/?code=…", as
// links and QR codes carry it) is looked up once as soon as the view shows. After a refusal the
// page counts down to the moment the service takes lookups again and sends none before; then the
// code in the field is looked up once (the refused lookup, or one asked for meanwhile).
// `atFifth`: the code is looked up as soon as its fifth character is typed.
export function useLookup(options: { atFifth: boolean }) {
  const route = useRoute()
  const code = ref(linkCode())
  const answer = ref<SelectAnswer | null>(null)
  const error = ref('')
  const busy = ref(false)
  const waitUntil = ref(storedTime(waitKey))
  const now = ref(Date.now())
  const pending = ref(false)
  let timer: ReturnType<typeof setTimeout> | undefined

  const secondsLeft = computed(() => Math.max(0, Math.ceil((waitUntil.value - now.value) / 1000)))
  const waiting = computed(() => secondsLeft.value > 0)

  function linkCode(): string {
    const q = route.query.code
    return typeof q === 'string' ? q : codeFromLocation()
  }

  function tick() {
    timer = undefined
    now.value = Date.now()
    const left = waitUntil.value - now.value
    if (left > 0) {
      timer = setTimeout(tick, left % 1000 || 1000) // next when the shown second changes
      return
    }
    if (pending.value) {
      pending.value = false
      retrieve()
    }
  }

  function startWaiting(until: number) {
    waitUntil.value = until
    localStorage.setItem(waitKey, String(until))
    if (timer !== undefined) clearTimeout(timer)
    tick()
  }

  // The service counts the refusal from the failed lookup before it, when this page saw it;
  // otherwise a full wait from now is long enough.
  function refused() {
    const t = Date.now()
    const failed = storedTime(failedKey)
    startWaiting(failed + refusalMs > t ? failed + refusalMs : t + refusalMs)
    pending.value = true
  }

  async function retrieve(): Promise<void> {
    const c = code.value.trim()
    if (c.length !== 5) {
      if (!options.atFifth) error.value = tr('请输入 5 位取件码')
      return
    }
    if (waiting.value) {
      pending.value = true
      return
    }
    if (busy.value) return
    error.value = ''
    busy.value = true
    const r = await selectFile(c)
    busy.value = false
    if (r.ok) {
      answer.value = r.detail
      return
    }
    if (r.status === 423 || r.code === 423) return refused()
    // An answer that the service counted as a failure (no such share, an unreadable request).
    if (r.status === 404 || r.status === 400) localStorage.setItem(failedKey, String(Date.now()))
    error.value = r.message
  }

  if (options.atFifth) {
    watch(code, (c, old) => {
      if (c.trim().length === 5 && c !== old) retrieve()
    })
  }

  // A link opened while the view shows.
  watch(
    () => route.query.code,
    () => {
      const c = linkCode()
      if (!c || c === code.value) return
      code.value = c
      if (!options.atFifth) retrieve() // otherwise the change of code looks it up
    },
  )

  onMounted(() => {
    if (waiting.value) tick()
    if (code.value.trim().length === 5) retrieve()
  })
  onBeforeUnmount(() => {
    if (timer !== undefined) clearTimeout(timer)
  })

  return { code, answer, error, busy, waiting, secondsLeft, pending, retrieve }
}
