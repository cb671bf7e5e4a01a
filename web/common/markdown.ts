// Turns a shared text into safe HTML: Markdown with highlighted code and $…$ / $$…$$ formulas.
// Raw HTML in the text is never passed through, and the result is sanitised once more.
import MarkdownIt from 'markdown-it'
import type { StateInline, StateBlock } from 'markdown-it'
import katex from 'katex'
import 'katex/dist/katex.min.css'
import './markdown.css'
import hljs from 'highlight.js/lib/core'
import bash from 'highlight.js/lib/languages/bash'
import cpp from 'highlight.js/lib/languages/cpp'
import javascript from 'highlight.js/lib/languages/javascript'
import json from 'highlight.js/lib/languages/json'
import python from 'highlight.js/lib/languages/python'
import sql from 'highlight.js/lib/languages/sql'
import typescript from 'highlight.js/lib/languages/typescript'
import xml from 'highlight.js/lib/languages/xml'
import DOMPurify from 'dompurify'

for (const [name, lang] of Object.entries({
  bash,
  cpp,
  javascript,
  json,
  python,
  sql,
  typescript,
  xml,
})) {
  hljs.registerLanguage(name, lang)
}

function tex(src: string, displayMode: boolean): string {
  return katex.renderToString(src, { displayMode, throwOnError: false, trust: false })
}

function mathInline(state: StateInline, silent: boolean): boolean {
  if (state.src[state.pos] !== '$' || state.src[state.pos + 1] === '$') return false
  const end = state.src.indexOf('$', state.pos + 1)
  if (end < 0 || end === state.pos + 1) return false
  if (!silent) state.push('math_inline', '', 0).content = state.src.slice(state.pos + 1, end)
  state.pos = end + 1
  return true
}

function mathBlock(state: StateBlock, start: number, endLine: number, silent: boolean): boolean {
  const first = state.src.slice(state.bMarks[start] + state.tShift[start], state.eMarks[start])
  if (!first.startsWith('$$')) return false
  let content = first.slice(2)
  let line = start
  let closed = content.trimEnd().endsWith('$$')
  if (closed) content = content.trimEnd().slice(0, -2)
  while (!closed && ++line < endLine) {
    const text = state.src.slice(state.bMarks[line] + state.tShift[line], state.eMarks[line])
    if (text.trimEnd().endsWith('$$')) {
      content += '\n' + text.trimEnd().slice(0, -2)
      closed = true
    } else content += '\n' + text
  }
  if (!closed) return false
  if (!silent) state.push('math_block', '', 0).content = content
  state.line = line + 1
  return true
}

const md = new MarkdownIt({
  html: false,
  linkify: true,
  highlight(code, lang) {
    const body =
      lang && hljs.getLanguage(lang)
        ? hljs.highlight(code, { language: lang, ignoreIllegals: true }).value
        : hljs.highlightAuto(code).value
    return `<pre class="hljs"><code>${body}</code></pre>`
  },
})
md.inline.ruler.after('escape', 'math_inline', mathInline)
md.block.ruler.before('fence', 'math_block', mathBlock, { alt: ['paragraph'] })
md.renderer.rules.math_inline = (tokens, i) => tex(tokens[i].content, false)
md.renderer.rules.math_block = (tokens, i) =>
  `<div class="math">${tex(tokens[i].content, true)}</div>`

export function renderMarkdown(text: string): string {
  return DOMPurify.sanitize(md.render(text), {
    USE_PROFILES: { html: true, svg: true, mathMl: true },
  })
}
