// Uploads a file in chunks, one request at a time as the send page does, and prints the
// throughput in bytes per second, from the first request to the last answer.
// Usage: node chunk_client.mjs stashly|tus <base URL> <file> [chunk bytes]
import { fstatSync, openSync, readSync } from 'node:fs'
import { randomBytes } from 'node:crypto'

const [kind, base, file, chunkArg] = process.argv.slice(2)
const chunkSize = Number(chunkArg ?? 5242880)
const fd = openSync(file, 'r')
const size = fstatSync(fd).size
const count = Math.ceil(size / chunkSize)
const buffer = Buffer.allocUnsafe(chunkSize)

function chunk(i) {
  const n = readSync(fd, buffer, 0, chunkSize, i * chunkSize)
  return buffer.subarray(0, n)
}

async function expectEnvelope(response, what) {
  const body = await response.json()
  if (body.code !== 200) throw new Error(`${what}: ${JSON.stringify(body)}`)
  return body.detail
}

// One file part named "chunk", built as curl -F builds it.
const boundary = `----stashlybench${randomBytes(8).toString('hex')}`
const partHead = Buffer.from(
  `--${boundary}\r\nContent-Disposition: form-data; name="chunk"; filename="blob"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n',
)
const partTail = Buffer.from(`\r\n--${boundary}--\r\n`)

async function stashly() {
  const json = { 'Content-Type': 'application/json' }
  const opened = await expectEnvelope(
    await fetch(`${base}/chunk/upload/init/`, {
      method: 'POST',
      headers: json,
      body: JSON.stringify({
        file_name: 'bench.bin',
        chunk_size: chunkSize,
        file_size: size,
        file_hash: randomBytes(32).toString('hex'),
      }),
    }),
    'init',
  )
  for (let i = 0; i < count; i++) {
    await expectEnvelope(
      await fetch(`${base}/chunk/upload/chunk/${opened.upload_id}/${i}`, {
        method: 'POST',
        headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
        body: Buffer.concat([partHead, chunk(i), partTail]),
      }),
      `chunk ${i}`,
    )
  }
  await expectEnvelope(
    await fetch(`${base}/chunk/upload/complete/${opened.upload_id}`, {
      method: 'POST',
      headers: json,
      body: JSON.stringify({ expire_value: 1, expire_style: 'day' }),
    }),
    'complete',
  )
}

async function tus() {
  const created = await fetch(`${base}/files`, {
    method: 'POST',
    headers: { 'Tus-Resumable': '1.0.0', 'Upload-Length': String(size) },
  })
  if (created.status !== 201) throw new Error(`create: ${created.status}`)
  const location = new URL(created.headers.get('location'), base).href
  for (let i = 0; i < count; i++) {
    const patched = await fetch(location, {
      method: 'PATCH',
      headers: {
        'Tus-Resumable': '1.0.0',
        'Upload-Offset': String(i * chunkSize),
        'Content-Type': 'application/offset+octet-stream',
      },
      body: chunk(i),
    })
    await patched.arrayBuffer()
    if (patched.status !== 204) throw new Error(`chunk ${i}: ${patched.status}`)
  }
}

const start = performance.now()
await (kind === 'tus' ? tus() : stashly())
const seconds = (performance.now() - start) / 1000
console.log(Math.round(size / seconds))
