// Shows a shared text as Markdown with highlighted code and $…$ / $$…$$ formulas. Raw HTML in the
// text is never passed through, and every piece of HTML is sanitised once more.
//
// A long text costs far more to show than a screen of it: parsing and sanitising grow with its
// length, and typesetting formulas and highlighting code cost most of all. So the text is shown
// in pieces, the first at once and the others in turn without holding the page up, and each
// formula and code block is first written as its source and typeset or highlighted once it comes
// near the screen (all of them before printing).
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

const sanitizeOptions = {
  USE_PROFILES: { html: true, svg: true, mathMl: true },
  RETURN_DOM_FRAGMENT: true,
} as const
// Guessing the language of a block tries every language in turn: longer blocks without a
// language stay plain.
const maxGuessedCode = 20_000
// The first piece of a text fills the first screens; the others are larger.
const firstPiece = 4_000
const laterPiece = 32_000
// Formulas and code blocks still written as their source.
const pendingSelector = '.math-source, code.code-source'

const htmlEscapes: Record<string, string> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"]/g, (c) => htmlEscapes[c])
}

// Where the inline formulas of a paragraph may end: at every "$" that follows a character other
// than white space and "\", and comes before no digit. Found in one pass per paragraph, so that
// a "$" that opens no formula costs no scan of the rest of the text.
const inlineClosers = new WeakMap<StateInline, number[]>()

function closersOf(state: StateInline): number[] {
  let closers = inlineClosers.get(state)
  if (!closers) {
    closers = []
    const src = state.src
    for (let i = src.indexOf('$', 1); i >= 0; i = src.indexOf('$', i + 1)) {
      if (!/[\s\\]/.test(src[i - 1]) && !/[0-9]/.test(src[i + 1] ?? '')) closers.push(i)
    }
    inlineClosers.set(state, closers)
  }
  return closers
}

// An inline formula, $…$: its first character is not white space (nor "$"), and it ends at the
// first "$" after it that may end one (see `closersOf`); so "$5 and $10" and "$ x $" stay text.
function mathInline(state: StateInline, silent: boolean): boolean {
  const pos = state.pos
  if (state.src[pos] !== '$' || !/[^\s$]/.test(state.src[pos + 1] ?? ' ')) return false
  const closers = closersOf(state)
  let lo = 0
  let hi = closers.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (closers[mid] <= pos + 1) lo = mid + 1
    else hi = mid
  }
  const end = closers[lo]
  if (end === undefined || end >= state.posMax) return false
  if (!silent) state.push('math_inline', '', 0).content = state.src.slice(pos + 1, end)
  state.pos = end + 1
  return true
}

function closesFormula(line: string): boolean {
  return line.trimEnd().endsWith('$$')
}

// For every line, the first line at or after it that closes a formula block (-1 when none
// does): one pass, so that a formula block finds its end without scanning the rest of the text,
// which made a text of many lines that start with "$$" take time quadratic in its length.
function closingLines(lines: string[]): Int32Array {
  const next = new Int32Array(lines.length + 1).fill(-1)
  for (let i = lines.length - 1; i >= 0; i--) next[i] = closesFormula(lines[i]) ? i : next[i + 1]
  return next
}

function lineText(state: StateBlock, line: number): string {
  return state.src.slice(state.bMarks[line] + state.tShift[line], state.eMarks[line])
}

// The closing lines of each document being parsed, by its array of line ends. Whether a line
// ends with "$$" does not depend on the container markers (">", list indents) stripped from its
// start, so one table serves every nesting.
const documentClosers = new WeakMap<number[], Int32Array>()

function nextClosingLine(state: StateBlock, from: number): number {
  let next = documentClosers.get(state.eMarks)
  if (!next) {
    const lines = state.eMarks.map((_, line) => lineText(state, line))
    next = closingLines(lines)
    documentClosers.set(state.eMarks, next)
  }
  return next[from]
}

function mathBlock(state: StateBlock, start: number, endLine: number, silent: boolean): boolean {
  const first = lineText(state, start)
  if (!first.startsWith('$$')) return false
  let content = first.slice(2)
  let last = start
  if (closesFormula(content)) content = content.trimEnd().slice(0, -2)
  else {
    last = nextClosingLine(state, start + 1)
    if (last < 0 || last >= endLine) return false
  }
  if (silent) return true
  for (let line = start + 1; line < last; line++) content += '\n' + lineText(state, line)
  if (last > start) content += '\n' + lineText(state, last).trimEnd().slice(0, -2)
  state.push('math_block', '', 0).content = content
  state.line = last + 1
  return true
}

const md = new MarkdownIt({
  html: false,
  linkify: true,
  highlight(code, lang) {
    const language = escapeHtml(lang)
    return `<pre class="hljs"><code class="code-source" data-lang="${language}">${escapeHtml(code)}</code></pre>`
  },
})
md.inline.ruler.after('escape', 'math_inline', mathInline)
md.block.ruler.before('fence', 'math_block', mathBlock, { alt: ['paragraph'] })
md.renderer.rules.math_inline = (tokens, i) =>
  `<span class="math-source">${escapeHtml(tokens[i].content)}</span>`
md.renderer.rules.math_block = (tokens, i) =>
  `<div class="math"><span class="math-source display">${escapeHtml(tokens[i].content)}</span></div>`

const fence = /^ {0,3}(`{3,}|~{3,})/
const listItem = /^([-+*]|\d{1,9}[.)])(\s|$)/
const definition = /^ {0,3}\[(?:[^\]\\]|\\.)+\]:/

// Whether `line` closes a fenced code block opened by `opening` ("```", "~~~~", …).
function closesFence(line: string, opening: string): boolean {
  const m = fence.exec(line)
  return !!m && m[1][0] === opening[0] && m[1].length >= opening.length && line.trim() === m[1]
}

// Cuts a text into pieces that show as the whole would: only before a line that starts a block
// of its own after a blank line (not indented, not a list item, so no list or code block is cut)
// and outside fenced code and formula blocks. A piece is at least `first` characters long, and
// those after it `later`.
function splitMarkdown(text: string, first: number, later: number): string[] {
  const lines = text.split('\n')
  const closers = closingLines(lines.map((l) => l.trimStart()))
  const pieces: string[] = []
  let start = 0
  let length = 0
  let openFence = ''
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]
    length += line.length + 1
    if (openFence) {
      if (closesFence(line, openFence)) openFence = ''
      continue
    }
    const atBoundary =
      i > 0 &&
      lines[i - 1].trim() === '' &&
      line.trim() !== '' &&
      !/^\s/.test(line) &&
      !listItem.test(line)
    if (atBoundary && length - line.length - 1 >= (pieces.length === 0 ? first : later)) {
      pieces.push(lines.slice(start, i).join('\n'))
      start = i
      length = line.length + 1
    }
    const opening = fence.exec(line)
    if (opening) {
      openFence = opening[1]
      continue
    }
    const trimmed = line.trimStart()
    if (trimmed.startsWith('$$') && !closesFormula(trimmed.slice(2)) && closers[i + 1] >= 0) {
      for (const last = closers[i + 1]; i < last;) length += lines[++i].length + 1
    }
  }
  pieces.push(lines.slice(start).join('\n'))
  return pieces
}

function fill(el: Element, html: string) {
  el.replaceChildren(DOMPurify.sanitize(html, sanitizeOptions) ?? '')
}

// Typesets one formula or highlights one code block.
function enhanceOne(el: HTMLElement) {
  const source = el.textContent ?? ''
  if (el.classList.contains('math-source')) {
    el.classList.replace('math-source', 'math-typeset')
    const displayMode = el.classList.contains('display')
    fill(el, katex.renderToString(source, { displayMode, throwOnError: false, strict: 'ignore' }))
    return
  }
  el.classList.replace('code-source', 'code-highlighted')
  const lang = el.dataset.lang ?? ''
  if (lang && hljs.getLanguage(lang)) {
    fill(el, hljs.highlight(source, { language: lang, ignoreIllegals: true }).value)
  } else if (source.length <= maxGuessedCode) {
    fill(el, hljs.highlightAuto(source).value)
  }
}

export type Rendering = {
  // Settles once the first piece is in the page and what of it is in sight is typeset.
  shown: Promise<void>
  // Settles once the whole text is in the page (or it was stopped).
  complete: Promise<void>
  // Stops for good: no more pieces, no more typesetting (the text is no longer shown).
  stop: () => void
}

// Shows `text` in `root` (emptied first), as described at the top.
export function renderMarkdown(source: string, root: HTMLElement): Rendering {
  const text = source.replace(/\r\n?/g, '\n')
  const env = {}
  // Links may refer to definitions in any piece: every piece knows them all.
  const definitions = text.split('\n').filter((l) => definition.test(l))
  if (definitions.length > 0) md.parse(definitions.join('\n\n'), env)
  const pieces = splitMarkdown(text, firstPiece, laterPiece)

  // Typesetting: what is in sight at once, what is near it a little at a time.
  const queue: HTMLElement[] = []
  let draining: ReturnType<typeof setTimeout> | undefined
  let stopped = false
  const drain = () => {
    const until = performance.now() + 20
    while (queue.length > 0 && performance.now() < until) {
      const el = queue.shift()!
      if (el.isConnected && el.matches(pendingSelector)) enhanceOne(el)
    }
    draining = queue.length > 0 && !stopped ? setTimeout(drain, 0) : undefined
  }
  let settleShown = () => {}
  const shown = new Promise<void>((resolve) => (settleShown = resolve))
  const observer = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue
        const el = entry.target as HTMLElement
        observer.unobserve(el)
        const r = entry.boundingClientRect
        if (r.bottom > 0 && r.top < innerHeight) enhanceOne(el)
        else queue.push(el)
      }
      if (queue.length > 0 && draining === undefined) draining = setTimeout(drain, 0)
      settleShown()
    },
    { rootMargin: '100% 0px' },
  )

  const append = (piece: string) => {
    const fragment = DOMPurify.sanitize(md.render(piece, env), sanitizeOptions)
    if (!fragment) return
    fragment.querySelectorAll<HTMLElement>(pendingSelector).forEach((el) => observer.observe(el))
    root.append(fragment)
  }

  const beforePrint = () => {
    observer.disconnect()
    root.querySelectorAll<HTMLElement>(pendingSelector).forEach(enhanceOne)
  }
  window.addEventListener('beforeprint', beforePrint)

  root.replaceChildren()
  append(pieces[0])
  if (!root.querySelector(pendingSelector)) settleShown()
  let next = 1
  let later: ReturnType<typeof setTimeout> | undefined
  let settleComplete = () => {}
  const complete = new Promise<void>((resolve) => (settleComplete = resolve))
  const more = () => {
    later = undefined
    if (stopped) return
    if (next < pieces.length) append(pieces[next++])
    if (next < pieces.length) later = setTimeout(more, 0)
    else settleComplete()
  }
  // The first piece shows before the next is parsed.
  if (pieces.length > 1) shown.then(() => (later = setTimeout(more, 0)))
  else settleComplete()

  return {
    shown,
    complete,
    stop() {
      stopped = true
      observer.disconnect()
      window.removeEventListener('beforeprint', beforePrint)
      if (later !== undefined) clearTimeout(later)
      if (draining !== undefined) clearTimeout(draining)
      settleShown()
      settleComplete()
    },
  }
}
