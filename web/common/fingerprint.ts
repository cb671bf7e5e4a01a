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

// The fingerprint by which the server recognises an unfinished upload of the same file:
// SHA-256 of the whole file up to 10 MiB; above that, of the first and last 5 MiB followed by
// a 16-byte field with the size in decimal ASCII, padded with zero bytes.
export async function fileFingerprint(file: File): Promise<string> {
  try {
    if (!globalThis.crypto?.subtle) throw new Error('no digest')
    let data: ArrayBuffer
    if (file.size <= tenMiB) {
      data = await file.arrayBuffer()
    } else {
      const sizeField = new Uint8Array(16)
      sizeField.set(new TextEncoder().encode(String(file.size)).subarray(0, 16))
      data = await new Blob([
        file.slice(0, fiveMiB),
        file.slice(file.size - fiveMiB),
        sizeField,
      ]).arrayBuffer()
    }
    return hex(await crypto.subtle.digest('SHA-256', data))
  } catch {
    return weakFingerprint(file)
  }
}
