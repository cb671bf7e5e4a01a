// Several files (or a folder) picked for one share: their paths, sizes and the name of the ZIP
// that carries them. The packing itself is in zip.ts, loaded only when it is needed.

// One picked file and where it goes in the ZIP ("photos/2024/a.jpg" for a file of a folder).
export type Entry = { file: File; path: string }

// Whether the picked entries go as one file of their own: a single file that came from no folder.
export function isSingleFile(entries: Entry[]): boolean {
  return entries.length === 1 && !entries[0].path.includes('/')
}

export function totalSize(entries: Entry[]): number {
  return entries.reduce((n, e) => n + e.file.size, 0)
}

// The ZIP's name: the folder's when every entry lies in one folder, else "files-<date>.zip"
// with the date in this browser's zone.
export function zipName(entries: Entry[], now = new Date()): string {
  const tops = new Set(entries.map((e) => (e.path.includes('/') ? e.path.split('/')[0] : '')))
  const [top] = tops
  if (tops.size === 1 && top) return `${top}.zip`
  const p = (x: number) => String(x).padStart(2, '0')
  return `files-${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}.zip`
}

// The entries of picked files; a file picked from a folder keeps its path within the folder.
export function entriesOf(files: Iterable<File>): Entry[] {
  return [...files].map((file) => ({ file, path: file.webkitRelativePath || file.name }))
}

// The files of dropped items, walking into dropped folders. Answers null when the browser gives
// no entries for them (the drop's plain file list is then all there is).
export async function droppedEntries(items: DataTransferItemList): Promise<Entry[] | null> {
  const roots: FileSystemEntry[] = []
  for (const item of items) {
    if (item.kind !== 'file') continue
    const entry = item.webkitGetAsEntry?.()
    if (!entry) return null
    roots.push(entry)
  }
  const out: Entry[] = []
  for (const root of roots) await walk(root, out)
  return out
}

async function walk(entry: FileSystemEntry, out: Entry[]): Promise<void> {
  const path = entry.fullPath.replace(/^\/+/, '') || entry.name
  if (entry.isFile) {
    const file = await new Promise<File>((resolve, reject) =>
      (entry as FileSystemFileEntry).file(resolve, reject),
    )
    out.push({ file, path })
    return
  }
  const reader = (entry as FileSystemDirectoryEntry).createReader()
  // A reader hands out a folder's entries a batch at a time, and an empty batch at the end.
  for (;;) {
    const batch = await new Promise<FileSystemEntry[]>((resolve, reject) =>
      reader.readEntries(resolve, reject),
    )
    if (batch.length === 0) break
    for (const child of batch) await walk(child, out)
  }
}
