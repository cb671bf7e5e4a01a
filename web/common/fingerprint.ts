import { blocks, type StreamSource } from './source'

const fiveMiB = 5 * 1024 * 1024
const tenMiB = 10 * 1024 * 1024

function hex(buf: ArrayBuffer): string {
  return Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('')
}

// A 32-bit hash of name, size and modification time, for browsers that offer no digest.
export function weakFingerprint(file: {
  name: string
  size: number
  lastModified: number
}): string {
  const text = `${file.name}-${file.size}-${file.lastModified}`
  let h = 0
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0
  return Math.abs(h).toString(16).padStart(64, '0')
}

function sizeField(size: number): Uint8Array {
  const field = new Uint8Array(16)
  field.set(new TextEncoder().encode(String(size)).subarray(0, 16))
  return field
}

async function digest(parts: BlobPart[]): Promise<string> {
  if (!globalThis.crypto?.subtle) throw new Error('no digest')
  return hex(await crypto.subtle.digest('SHA-256', await new Blob(parts).arrayBuffer()))
}

// The fingerprint by which the server recognises an unfinished upload of the same file:
// SHA-256 of the whole file up to 10 MiB; above that, of the first and last 5 MiB followed by
// a 16-byte field with the size in decimal ASCII, padded with zero bytes.
export async function fileFingerprint(file: File): Promise<string> {
  try {
    if (file.size <= tenMiB) return await digest([file])
    return await digest([
      file.slice(0, fiveMiB),
      file.slice(file.size - fiveMiB),
      sizeField(file.size) as BlobPart,
    ])
  } catch {
    return weakFingerprint(file)
  }
}

// The same fingerprint of bytes made as a stream, read through once; at most three blocks of
// 5 MiB are held at a time.
export async function streamFingerprint(source: StreamSource): Promise<string> {
  try {
    if (!globalThis.crypto?.subtle) throw new Error('no digest')
    const all: Blob[] = []
    let first: Blob | null = null
    let last: Blob[] = []
    for await (const block of blocks(source.open(), fiveMiB)) {
      if (source.size <= tenMiB) all.push(block)
      else {
        first ??= block
        last = [...last.slice(-1), block]
      }
    }
    if (source.size <= tenMiB) return await digest(all)
    const tail = new Blob(last)
    return await digest([
      first!,
      tail.slice(tail.size - fiveMiB),
      sizeField(source.size) as BlobPart,
    ])
  } catch {
    return weakFingerprint(source)
  }
}
