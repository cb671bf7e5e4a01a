import { ref } from 'vue'

// A share this browser made: its code, what it holds (a file's name or the start of a text) and
// its lifetime as its result showed it.
export type RecentShare = { code: string; name: string; expiry: string; at: number }

const storageKey = 'recentShares'
const most = 30

function read(): RecentShare[] {
  try {
    const list: unknown = JSON.parse(localStorage.getItem(storageKey) ?? '[]')
    return Array.isArray(list)
      ? list.filter((s): s is RecentShare => typeof s?.code === 'string')
      : []
  } catch {
    return []
  }
}

// The shares this browser made, newest first, kept in browser storage.
export const recentShares = ref<RecentShare[]>(read())

function save(list: RecentShare[]) {
  recentShares.value = list
  if (list.length === 0) localStorage.removeItem(storageKey)
  else localStorage.setItem(storageKey, JSON.stringify(list))
}

// What the list shows of a text: its first line, cut to 24 characters.
export function textLabel(text: string): string {
  const line = text.trim().split('\n')[0].trim()
  const chars = [...line]
  return chars.length > 24 ? chars.slice(0, 24).join('') + '…' : line
}

export function rememberShare(share: Omit<RecentShare, 'at'>, at = Date.now()): void {
  save([{ ...share, at }, ...read().filter((s) => s.code !== share.code)].slice(0, most))
}

export function forgetShare(code: string): void {
  save(read().filter((s) => s.code !== code))
}

export function clearShares(): void {
  save([])
}

// Another tab of the same site changed the list.
window.addEventListener('storage', (e) => {
  if (e.key === storageKey || e.key === null) recentShares.value = read()
})
