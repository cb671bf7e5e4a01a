// Packs picked files into one ZIP with client-zip: stored, not compressed, so its length is
// known before a byte of it is made, and it is made as a stream. The same entries make the same
// bytes every time (names, modification times and contents), which a resumed upload relies on.
import { makeZip, predictLength } from 'client-zip'
import type { Entry } from './bundle'

function inputs(entries: Entry[]) {
  return entries.map((e) => ({
    input: e.file,
    name: e.path,
    lastModified: new Date(e.file.lastModified),
    size: e.file.size,
  }))
}

// The ZIP's length in bytes.
export function zipLength(entries: Entry[]): number {
  return Number(predictLength(inputs(entries)))
}

// The ZIP's bytes, made as they are read.
export function zipStream(entries: Entry[]): ReadableStream<Uint8Array> {
  return makeZip(inputs(entries))
}

// The whole ZIP as a file named `name`, for a request that sends a file in one piece.
export async function zipFile(entries: Entry[], name: string): Promise<File> {
  const blob = await new Response(zipStream(entries)).blob()
  return new File([blob], name, { type: 'application/zip' })
}
