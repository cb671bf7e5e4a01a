// What a chunked upload sends: a file, or bytes made as a stream whose length is known ahead
// (a ZIP of picked files). `open` makes the same bytes each time it is called.
export type StreamSource = {
  name: string
  size: number
  type: string
  lastModified: number
  open: () => ReadableStream<Uint8Array>
}
export type UploadSource = File | StreamSource

// The stream's bytes cut into blocks of `size` bytes (the last one shorter). Stopping early
// cancels the stream.
export async function* blocks(
  stream: ReadableStream<Uint8Array>,
  size: number,
): AsyncGenerator<Blob> {
  const reader = stream.getReader()
  let parts: Uint8Array[] = []
  let length = 0
  try {
    for (;;) {
      const { done, value } = await reader.read()
      if (done) break
      let piece = value
      while (length + piece.length >= size) {
        const take = size - length
        parts.push(piece.subarray(0, take))
        yield new Blob(parts as BlobPart[])
        parts = []
        length = 0
        piece = piece.subarray(take)
      }
      if (piece.length > 0) {
        parts.push(piece.slice()) // kept past the next read, which may reuse its buffer
        length += piece.length
      }
    }
    if (length > 0) yield new Blob(parts as BlobPart[])
  } finally {
    await reader.cancel().catch(() => {})
  }
}

// The source's blocks of `size` bytes with their indexes, in order.
export async function* indexedBlocks(
  source: UploadSource,
  size: number,
): AsyncGenerator<[number, Blob]> {
  if (source instanceof File) {
    for (let i = 0; i * size < source.size; i++) {
      yield [i, source.slice(i * size, Math.min(source.size, (i + 1) * size), source.type)]
    }
    return
  }
  let i = 0
  for await (const block of blocks(source.open(), size)) yield [i++, block]
}
