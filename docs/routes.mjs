// Reads the program's route table out of its C++ sources, wherever the registrations live: every
// `X.Handle("METHOD", "/path", ...)` call whose receiver is a Router, or a RouteGroup declared as
// `RouteGroup X(router, "/prefix")` in the same file. A registration this reader cannot follow
// (a call on another receiver, or with arguments that are not string literals) is an error
// rather than a route silently left out.
import { readdirSync, readFileSync } from 'node:fs'
import path from 'node:path'

// The source with comments blanked out; string and character literals stay as they are.
export function stripComments(source) {
  let out = ''
  let i = 0
  while (i < source.length) {
    const c = source[i]
    const next = source[i + 1]
    if (c === '/' && next === '/') {
      while (i < source.length && source[i] !== '\n') i++
    } else if (c === '/' && next === '*') {
      const end = source.indexOf('*/', i + 2)
      const stop = end < 0 ? source.length : end + 2
      out += source.slice(i, stop).replace(/[^\n]/g, ' ')
      i = stop
    } else if (c === '"' || c === "'") {
      let j = i + 1
      while (j < source.length && source[j] !== c) j += source[j] === '\\' ? 2 : 1
      out += source.slice(i, j + 1)
      i = j + 1
    } else {
      out += c
      i++
    }
  }
  return out
}

// "/chunk/upload/:uploadId" -> "/chunk/upload/{uploadId}"; "/assets/*filepath" -> "/assets/{filepath}".
export function toOpenApiPath(pattern) {
  return pattern.replace(/[:*]([A-Za-z_][A-Za-z0-9_]*)/g, '{$1}')
}

// The routes registered in one file, as "METHOD /openapi/path" texts.
export function routesInSource(source, file = '<source>') {
  const text = stripComments(source)
  const prefixes = new Map()
  for (const m of text.matchAll(/\bRouteGroup\s+(\w+)\s*[({]\s*[^,(){}]+,\s*"([^"]*)"\s*[)}]/g)) {
    prefixes.set(m[1], m[2])
  }
  const routers = new Set()
  for (const m of text.matchAll(/\bRouter\s*[&*]?\s*(\w+)\s*[;,)=({]/g)) routers.add(m[1])

  const routes = []
  for (const m of text.matchAll(/(\w+)\s*(?:\.|->)\s*Handle\s*\(\s*([^,)]*)(?:,\s*([^,)]*))?/g)) {
    const [, receiver, method, pattern] = m
    const known = prefixes.has(receiver) || routers.has(receiver)
    const literal = /^"[A-Z]+"$/.test(method.trim()) && /^"[^"]*"$/.test((pattern ?? '').trim())
    if (!known && !literal) continue // some other Handle, such as the router's own forwarding
    const where = `${file}:${text.slice(0, m.index).split('\n').length}`
    if (!known)
      throw new Error(`${where}: route registered on "${receiver}", not a Router or RouteGroup`)
    if (!literal) throw new Error(`${where}: route registered without literal method and path`)
    const prefix = prefixes.get(receiver) ?? ''
    routes.push(
      `${method.trim().slice(1, -1)} ${toOpenApiPath(prefix + pattern.trim().slice(1, -1))}`,
    )
  }
  return routes
}

// Every route registered under `dir` (tests and the router's own files left out).
export function routesInTree(dir) {
  const routes = []
  for (const entry of readdirSync(dir, { recursive: true })) {
    const file = path.join(dir, entry)
    if (
      !/\.(cc|h)$/.test(file) ||
      /_test\.cc$/.test(file) ||
      /[/\\]http[/\\]router\.(cc|h)$/.test(file)
    ) {
      continue
    }
    routes.push(...routesInSource(readFileSync(file, 'utf8'), file))
  }
  return routes
}

const methods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace']

// The operations of an OpenAPI document, as "METHOD /path" texts.
export function documentedRoutes(document) {
  const routes = []
  for (const [route, item] of Object.entries(document.paths ?? {})) {
    for (const method of methods) if (item[method]) routes.push(`${method.toUpperCase()} ${route}`)
  }
  return routes
}
