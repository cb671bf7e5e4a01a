// Reading the file name of a Content-Disposition header (RFC 6266).

// The parameters of a header value, names in lower case: quoted strings are unquoted, so a ";"
// inside quotes does not end a parameter. The first of a repeated name wins.
function parameters(header: string): Map<string, string> {
  const params = new Map<string, string>()
  const re = /;\s*([^\s=;]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^;]*)/g
  for (const m of header.matchAll(re)) {
    const name = m[1].toLowerCase()
    let value = m[2].trim()
    if (value.startsWith('"')) value = value.slice(1, -1).replace(/\\(.)/g, '$1')
    if (!params.has(name)) params.set(name, value)
  }
  return params
}

// An RFC 5987 value, charset'language'percent-encoded bytes, in UTF-8 or ISO-8859-1.
function decodeExtValue(value: string): string | undefined {
  const m = /^([^']*)'[^']*'(.*)$/.exec(value)
  if (!m) return undefined
  const charset = m[1].toLowerCase()
  if (charset !== 'utf-8' && charset !== 'iso-8859-1') return undefined
  const bytes: number[] = []
  for (let i = 0; i < m[2].length; i++) {
    const c = m[2][i]
    if (c === '%') {
      const hex = m[2].slice(i + 1, i + 3)
      if (!/^[0-9a-fA-F]{2}$/.test(hex)) return undefined
      bytes.push(parseInt(hex, 16))
      i += 2
    } else {
      const code = c.charCodeAt(0)
      if (code > 0x7f) return undefined
      bytes.push(code)
    }
  }
  try {
    return new TextDecoder(charset === 'utf-8' ? 'utf-8' : 'latin1', { fatal: true }).decode(
      new Uint8Array(bytes),
    )
  } catch {
    return undefined
  }
}

// The file name that a Content-Disposition header gives: `filename*` when it reads, else
// `filename`; undefined when it gives none.
export function dispositionFileName(header: string): string | undefined {
  const params = parameters(header)
  const extended = params.get('filename*')
  if (extended !== undefined) {
    const name = decodeExtValue(extended)
    if (name) return name
  }
  return params.get('filename') || undefined
}
