// The API description and the program's route table name the same routes.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { parse } from 'yaml'
import { documentedRoutes, routesInSource, routesInTree } from './routes.mjs'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')

test('every route of the program is described, and nothing else', () => {
  const registered = routesInTree(path.join(root, 'src')).sort()
  const document = parse(readFileSync(path.join(root, 'docs/openapi.yaml'), 'utf8'))
  const described = documentedRoutes(document).sort()
  assert.ok(registered.includes('GET /'), 'the route table was not found under src/')
  assert.deepEqual(
    {
      missingFromDocument: registered.filter((r) => !described.includes(r)),
      notInProgram: described.filter((r) => !registered.includes(r)),
    },
    { missingFromDocument: [], notInProgram: [] },
  )
})

test("the document's version is the program's", () => {
  const cmake = readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8')
  const program = cmake.match(/project\(stashly VERSION (\d+\.\d+\.\d+)/)?.[1]
  const document = parse(readFileSync(path.join(root, 'docs/openapi.yaml'), 'utf8'))
  assert.equal(document.info.version, program)
})

const readable = [
  {
    name: 'router and group, calls over several lines, parameters and a catch-all',
    source: `Router router;
      RouteGroup chunk(router, "/chunk");
      router.Handle("GET", "/assets/*filepath", Route(h, &H::A));
      chunk.Handle("POST",
                   "/upload/chunk/:uploadId/:chunkIndex", Route(h, &H::B));`,
    routes: ['GET /assets/{filepath}', 'POST /chunk/upload/chunk/{uploadId}/{chunkIndex}'],
  },
  {
    name: 'a router passed by reference, a group with braces, commented-out routes',
    source: `void RegisterRoutes(Router& router, Handlers& h) {
      RouteGroup admin{router, "/admin"};
      // admin.Handle("GET", "/old", ...);
      /* router.Handle("GET", "/older", ...); */
      admin.Handle("DELETE", "/file/delete", Route(h.admin, &AdminHandler::FileDelete));
    }`,
    routes: ['DELETE /admin/file/delete'],
  },
]
for (const { name, source, routes } of readable) {
  test(`reads ${name}`, () => assert.deepEqual(routesInSource(source), routes))
}

const unreadable = [
  {
    name: 'an unknown receiver',
    source: 'table.Handle("GET", "/x", f);',
    error: /not a Router or RouteGroup/,
  },
  {
    name: 'registration from a table',
    source:
      'Router router;\nfor (const auto& r : kRoutes) router.Handle(r.method, r.path, r.handler);',
    error: /without literal method and path/,
  },
]
for (const { name, source, error } of unreadable) {
  test(`refuses ${name}`, () => assert.throws(() => routesInSource(source), error))
}
