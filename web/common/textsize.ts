// How big a shared text is where the service measures it, and the most it takes.

// The longest text a text share may hold, in bytes (222 KiB). The form around it stays far below
// the service's 1 MiB bound on a form body, so this is the only limit a text meets.
export const maxTextBytes = 227328

// The service's words for a text over the limit.
export const textTooLong = '内容过多,建议采用文件形式'

// The length in bytes of `text` as a multipart form carries it: UTF-8, with every line break
// ("\n", "\r" or "\r\n") sent as "\r\n" and a lone surrogate as U+FFFD. One pass, no copy.
export function textBytes(text: string): number {
  let n = 0
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (c === 0x0d) {
      if (text.charCodeAt(i + 1) === 0x0a) i++
      n += 2
    } else if (c === 0x0a) n += 2
    else if (c < 0x80) n += 1
    else if (c < 0x800) n += 2
    else if (c >= 0xd800 && c <= 0xdbff) {
      const next = text.charCodeAt(i + 1)
      if (next >= 0xdc00 && next <= 0xdfff) {
        i++
        n += 4
      } else n += 3
    } else n += 3
  }
  return n
}
