// Uploads a file in chunks, one request at a time as the send page does, and prints the
// throughput in bytes per second, from the first request to the last answer.
// Usage: node chunk_client.mjs stashly|tus <base URL> <file> [chunk bytes]
//
// It speaks through node:http on one kept-alive connection and writes each body from the buffer
// it was read into. fetch cost this client three times as much processor time per chunk, and
// client and servers share the machine's two cores: with fetch, a server that only dropped the
// bodies reached about 2 x tus, so the client bounded what any server could show.
import { fstatSync, openSync, readSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import http from 'node:http'

const [kind, base, file, chunkArg] = process.argv.slice(2)
const chunkSize = Number(chunkArg ?? 5242880)
const fd = openSync(file, 'r')
const size = fstatSync(fd).size
const count = Math.ceil(size / chunkSize)
const buffer = Buffer.allocUnsafe(chunkSize)
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 })

function chunk(i) {
  const n = readSync(fd, buffer, 0, chunkSize, i * chunkSize)
  return buffer.subarray(0, n)
}

// Sends `parts` one after the other as the body; resolves to the status, headers and body text.
function send(method, url, headers, parts) {
  const length = parts.reduce((sum, part) => sum + part.length, 0)
  return new Promise((resolve, reject) => {
    const request = http.request(
      url,
      { method, agent, headers: { ...headers, 'Content-Length': length } },
      (response) => {
        const pieces = []
        response.on('data', (piece) => pieces.push(piece))
        response.on('error', reject)
        response.on('end', () =>
          resolve({
            status: response.statusCode,
            headers: response.headers,
            body: Buffer.concat(pieces).toString(),
          }),
        )
      },
    )
    request.on('error', reject)
    for (const part of parts) request.write(part)
    request.end()
  })
}

function expectEnvelope(response, what) {
  const body = JSON.parse(response.body)
  if (body.code !== 200) throw new Error(`${what}: ${response.body}`)
  return body.detail
}

// One file part named "chunk", built as curl -F builds it.
const boundary = `----stashlybench${randomBytes(8).toString('hex')}`
const partHead = Buffer.from(
  `--${boundary}\r\nContent-Disposition: form-data; name="chunk"; filename="blob"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n',
)
const partTail = Buffer.from(`\r\n--${boundary}--\r\n`)
const json = { 'Content-Type': 'application/json' }
const jsonBody = (value) => [Buffer.from(JSON.stringify(value))]

async function stashly() {
  const opened = expectEnvelope(
    await send(
      'POST',
      `${base}/chunk/upload/init/`,
      json,
      jsonBody({
        file_name: 'bench.bin',
        chunk_size: chunkSize,
        file_size: size,
        file_hash: randomBytes(32).toString('hex'),
      }),
    ),
    'init',
  )
  const form = { 'Content-Type': `multipart/form-data; boundary=${boundary}` }
  for (let i = 0; i < count; i++) {
    const url = `${base}/chunk/upload/chunk/${opened.upload_id}/${i}`
    expectEnvelope(await send('POST', url, form, [partHead, chunk(i), partTail]), `chunk ${i}`)
  }
  expectEnvelope(
    await send(
      'POST',
      `${base}/chunk/upload/complete/${opened.upload_id}`,
      json,
      jsonBody({ expire_value: 1, expire_style: 'day' }),
    ),
    'complete',
  )
}

async function tus() {
  const created = await send(
    'POST',
    `${base}/files`,
    { 'Tus-Resumable': '1.0.0', 'Upload-Length': String(size) },
    [],
  )
  if (created.status !== 201) throw new Error(`create: ${created.status}`)
  const location = new URL(created.headers.location, base).href
  for (let i = 0; i < count; i++) {
    const patched = await send(
      'PATCH',
      location,
      {
        'Tus-Resumable': '1.0.0',
        'Upload-Offset': String(i * chunkSize),
        'Content-Type': 'application/offset+octet-stream',
      },
      [chunk(i)],
    )
    if (patched.status !== 204) throw new Error(`chunk ${i}: ${patched.status}`)
  }
}

const start = performance.now()
await (kind === 'tus' ? tus() : stashly())
const seconds = (performance.now() - start) / 1000
agent.destroy()
console.log(Math.round(size / seconds))
