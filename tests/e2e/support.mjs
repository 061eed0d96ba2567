// Shared by the browser and window tests: paths, helper-host, the app log, Chromium.
import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'

export const buildDir = process.env.HV_BUILD_DIR ?? path.resolve('build')
export const sourceDir = process.env.HV_SOURCE_DIR ?? path.resolve('.')
export const distDir = path.join(sourceDir, 'glade-player', 'dist')

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

// playwright-core from the web project's packages (never a downloaded browser: Debian's Chromium).
export function chromium() {
  const require = createRequire(path.join(sourceDir, 'glade-player', 'package.json'))
  return require('playwright-core').chromium
}

export function tempHome(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `hv-${name}-`))
}

export function appLogPath(home) {
  return path.join(home, 'Library', 'Logs', 'Harborview', 'app.log')
}

export function readLog(home) {
  try {
    return fs.readFileSync(appLogPath(home), 'utf8')
  } catch {
    return ''
  }
}

export async function waitFor(what, test, timeoutMs = 30000) {
  const until = Date.now() + timeoutMs
  for (;;) {
    const value = await test()
    if (value) return value
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

// Starts build/helper-host with HOME set; resolves to {port, proxyPath, stop}.
export async function startHelperHost(home) {
  const child = spawn(path.join(buildDir, 'helper-host'), [], {
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  let out = ''
  const line = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d
      const m = out.match(/listening on (\d+) (\S+)\n/)
      if (m) resolve(m)
    })
    child.on('exit', (code) => reject(new Error(`helper-host exited with ${code}: ${out}`)))
  })
  return {
    port: Number(line[1]),
    proxyPath: line[2],
    stop: () => child.kill('SIGKILL'),
  }
}

export function distFiles() {
  const files = []
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name)
      if (e.isDirectory()) walk(p)
      else files.push('/' + path.relative(distDir, p).split(path.sep).join('/'))
    }
  }
  walk(distDir)
  return files.sort()
}

export function expectedType(file) {
  if (file.endsWith('.html')) return 'text/html'
  if (file.endsWith('.js')) return 'text/javascript'
  if (file.endsWith('.css')) return 'text/css'
  if (file.endsWith('.svg')) return 'image/svg+xml'
  if (file.endsWith('.png')) return 'image/png'
  if (file.endsWith('.ttf')) return 'application/font-sfnt'
  throw new Error(`no expected type for ${file}`)
}
