// Fails when a theme's first load (index.html, the scripts and style sheets it names, and every
// module those scripts import statically) reaches the budget: uncompressed, or as sent to a
// browser that takes Brotli (each asset's .br copy where the build wrote one).
import fs from 'node:fs'
import path from 'node:path'

const budget = 160_000
const sentBudget = 60_000

function firstLoad(dir) {
  const html = fs.readFileSync(path.join(dir, 'index.html'), 'utf8')
  const files = new Set()
  const pending = []
  for (const m of html.matchAll(
    /<(?:script|link)\b[^>]*?\b(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g,
  )) {
    pending.push(m[1])
  }
  while (pending.length > 0) {
    const rel = pending.pop()
    if (files.has(rel)) continue
    files.add(rel)
    if (!rel.endsWith('.js')) continue
    const code = fs.readFileSync(path.join(dir, rel), 'utf8')
    // Static imports only: `import"x"`, `import{a}from"x"`, `export*from"x"`; never `import("x")`.
    for (const m of code.matchAll(/(?:\bimport|\bfrom)\s*["'](\.\.?\/[^"']+)["']/g)) {
      pending.push(path.posix.join(path.posix.dirname(rel), m[1]))
    }
  }
  let total = Buffer.byteLength(html)
  let sent = total // the page itself is filled in per request and sent as it is
  for (const f of files) {
    const file = path.join(dir, f)
    total += fs.statSync(file).size
    sent += fs.statSync(fs.existsSync(file + '.br') ? file + '.br' : file).size
  }
  return { total, sent, files: [...files] }
}

let failed = false
for (const dir of process.argv.slice(2)) {
  const { total, sent, files } = firstLoad(dir)
  const line = `${path.basename(dir)}: first load ${total} bytes, ${sent} sent with Brotli (${files.join(', ')})`
  if (total >= budget || sent > sentBudget) {
    console.error(`${line} exceeds the budget of ${budget} bytes, ${sentBudget} sent`)
    failed = true
  } else {
    console.log(line)
  }
}
process.exit(failed ? 1 : 0)
