// Writes a Brotli (.br) and a gzip (.gz) copy beside every text asset of the given theme folders,
// at the strongest settings, for the program to send to browsers that take them. A copy that
// would not be smaller than its file is not written.
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'

const textTypes = new Set(['.js', '.css', '.svg', '.json', '.txt', '.html', '.map'])
const smallest = 512

for (const dir of process.argv.slice(2)) {
  const assets = path.join(dir, 'assets')
  for (const name of fs.readdirSync(assets)) {
    const file = path.join(assets, name)
    if (!textTypes.has(path.extname(name)) || !fs.statSync(file).isFile()) continue
    const bytes = fs.readFileSync(file)
    if (bytes.length < smallest) continue
    const copies = {
      '.br': zlib.brotliCompressSync(bytes, {
        params: {
          [zlib.constants.BROTLI_PARAM_QUALITY]: zlib.constants.BROTLI_MAX_QUALITY,
          [zlib.constants.BROTLI_PARAM_MODE]: zlib.constants.BROTLI_MODE_TEXT,
          [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
        },
      }),
      '.gz': zlib.gzipSync(bytes, { level: zlib.constants.Z_BEST_COMPRESSION }),
    }
    for (const [suffix, copy] of Object.entries(copies)) {
      if (copy.length < bytes.length) fs.writeFileSync(file + suffix, copy)
    }
  }
}
