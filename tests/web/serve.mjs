// What the browser tests share: starting the fake provider and helper-host, and serving the built test pages under
// /demo/ on 127.0.0.1:5180, where the helper's /demo/ route forwards.
import { spawn, spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
export const source = join(here, '..', '..')
export const web = join(source, 'glade-player')

/** Runs each cleanup once, newest first. */
export function cleanups() {
  const list = []
  return {
    add: (f) => list.push(f),
    async run() {
      for (const f of list.reverse()) {
        try {
          await f()
        } catch {
          // keep cleaning
        }
      }
      list.length = 0
    },
  }
}

/** Starts a program that prints "listening on <port> ..." as its first line; gives the words after "on". */
export function start(program, args, env, clean) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } })
    clean.add(() => child.kill('SIGKILL'))
    let out = ''
    const timer = setTimeout(() => reject(new Error(`${program} did not start`)), 15000)
    child.stdout.on('data', (d) => {
      out += d
      const m = /listening on (.*)\n/.exec(out)
      if (m) {
        clearTimeout(timer)
        resolve(m[1].trim().split(/\s+/))
      }
    })
    child.on('exit', (code) => reject(new Error(`${program} ended with ${code}`)))
  })
}

/**
 * Two helper-hosts for cases kept apart from the first helper, each with a home of its own and so with its own
 * request gate (the provider requests of those cases then leave the first helper's pacing as it was): `remux` with
 * ffmpeg's conversion route and `convert` with the in-process converter (VELVETCAST_CONVERT set). Each is given as
 * { origin, proxyPath }.
 */
export async function startAsideHelpers(build, clean) {
  const helpers = {}
  for (const [name, env] of [
    ['remux', {}],
    ['convert', { VELVETCAST_CONVERT: '' }],
  ]) {
    const home = mkdtempSync(join(tmpdir(), `hv-${name}-home-`))
    clean.add(() => rmSync(home, { recursive: true, force: true }))
    const [port, proxyPath] = await start(join(build, 'helper-host'), [], { HOME: home, ...env }, clean)
    helpers[name] = { origin: `http://127.0.0.1:${port}`, proxyPath }
  }
  return helpers
}

/** Builds the test pages into `out`. */
export function buildPages(out) {
  const vite = spawnSync(
    process.execPath,
    [join(web, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--config', join(here, 'vite.config.mjs')],
    { env: { ...process.env, HV_WEBTEST_OUT: out }, encoding: 'utf8' },
  )
  if (vite.status !== 0) throw new Error(vite.stderr + vite.stdout)
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.ttf': 'font/ttf',
}

/** Serves `dir` under /demo/ on 127.0.0.1:5180, waiting up to three minutes while another run holds the port. */
export async function servePages(dir, clean) {
  for (let waited = 0; ; waited += 2000) {
    try {
      return await listenPages(dir, clean)
    } catch (e) {
      if (e.code !== 'EADDRINUSE' || waited >= 180_000) throw e
      await new Promise((r) => setTimeout(r, 2000))
    }
  }
}

function listenPages(dir, clean) {
  return new Promise((resolve, reject) => {
    const server = createServer((req, res) => {
      const path = new URL(req.url, 'http://x').pathname
      const file = normalize(join(dir, path.replace(/^\/demo\//, '')))
      if (!path.startsWith('/demo/') || !file.startsWith(dir) || !existsSync(file)) {
        res.writeHead(404).end()
        return
      }
      res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' })
      res.end(readFileSync(file))
    })
    server.on('error', reject)
    server.listen(5180, '127.0.0.1', () => {
      clean.add(() => new Promise((r) => server.close(r)))
      resolve()
    })
  })
}
