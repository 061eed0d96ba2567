// Shared by the browser and window tests: paths, helper-host, the app log, Chromium.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { serviceOnDefaultAddress } from '../account/screens.mjs'
import { makeFixtures } from '../web/fixtures.mjs'
import { cleanups } from '../web/serve.mjs'
import { startXvfb, webkitEnv, webkitSession } from '../web/webkit.mjs'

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

// Starts a program that prints "listening on <port>" on its first line; resolves to {port, stop}.
function startListening(program, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] })
    let out = ''
    child.stdout.on('data', (d) => {
      out += d
      const m = /listening on (\d+)/.exec(out)
      if (m) resolve({ port: Number(m[1]), stop: () => child.kill('SIGKILL') })
    })
    child.on('exit', (code) => reject(new Error(`${path.basename(program)} ended with ${code}: ${out}`)))
  })
}

// build/fake-provider serving the given folders; resolves to {port, stop}.
export function startProvider(...dirs) {
  return startListening(path.join(buildDir, 'fake-provider'), dirs)
}

// build/harborview-account on a free port with its database at `database`; resolves to {port, stop}.
export function startAccountService(database) {
  return startListening(path.join(buildDir, 'harborview-account'), ['--listen', '127.0.0.1:0', '--database', database])
}

// The address the page is built with for the account service.
export const BUILT_IN_SERVICE = /^http:\/\/127\.0\.0\.1:47131\//

// A browser context of one device: its device id as the helper would inject it, and the account service's built-in
// address routed to the test's service (`service()` gives the current {port}, or nothing while it is down).
export async function deviceContext(browser, id, service) {
  const context = await browser.newContext()
  await context.addInitScript((value) => {
    Object.defineProperty(window, '__ZELK_DEVICE_ID__', { get: () => value, set: () => {}, configurable: false })
  }, id)
  await context.route(BUILT_IN_SERVICE, (route) => {
    const s = service()
    if (!s) return route.abort('connectionrefused')
    return route.continue({ url: route.request().url().replace(':47131/', `:${s.port}/`) })
  })
  return context
}

// ---- The application as a user drives it (texts as the screens show them) ----

// From Welcome, "Start watching" (a device account); resolves once the signed-in page shows.
export async function startPage(page) {
  await page.waitForSelector('.foyer[data-door="welcome"]', { timeout: 30000 })
  await page.getByRole('button', { name: 'Start watching' }).click()
  await page.waitForSelector('.foyer', { state: 'detached', timeout: 30000 })
}

// Fills the add-playlist form's Xtream Codes tab and submits it.
export async function addXtream(page, { name, server, user, password }) {
  const form = page.locator('form.auth-card')
  await form.getByRole('tab', { name: 'Xtream Codes' }).click()
  await form.getByLabel('Name', { exact: true }).fill(name)
  await form.getByLabel('Server address').fill(server)
  await form.getByLabel('Username').fill(user)
  await form.getByLabel('Password').fill(password)
  await form.getByRole('button', { name: 'Add playlist' }).click()
}

// Fills the add-playlist form's M3U link tab and submits it.
export async function addM3uLink(page, { name, url }) {
  const form = page.locator('form.auth-card')
  await form.getByRole('tab', { name: 'M3U link' }).click()
  await form.getByLabel('Name', { exact: true }).fill(name)
  await form.getByLabel('Playlist link (M3U)').fill(url)
  await form.getByRole('button', { name: 'Add playlist' }).click()
}

// A section of the side navigation. Home hides the side navigation on wide windows: from there a user goes through
// the Live TV tile first.
export async function rail(page, label) {
  const button = page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: label, exact: true })
  if (!(await button.isVisible())) await page.locator('[data-focus-id="tile:live"]').click()
  await button.click()
}

// Opens the detail page of a poster of the Movies or Series screen: a click selects a poster, a click on the
// selected one opens it.
export async function openPoster(page, focusId) {
  const poster = page.locator(`[data-focus-id="${focusId}"]`)
  await poster.click()
  await page.waitForTimeout(200)
  if ((await page.locator('.detail-page').count()) === 0) await poster.click()
  await page.locator('.detail-page').waitFor()
}

// Waits for the player to play something other than `before` past `seconds`; resolves to the title it shows.
export async function playing(page, before, seconds = 1) {
  const player = page.locator('.player[role="dialog"]')
  const title = await waitFor(
    'a player playing',
    async () => {
      if ((await player.count()) !== 1) return false
      const label = (await player.getAttribute('aria-label'))?.replace(/^Playing /, '')
      if (!label || label === before) return false
      const time = await player
        .locator('video[data-started]')
        .evaluate((v) => v.currentTime, null, { timeout: 1000 })
        .catch(() => 0)
      return time > seconds && label
    },
    45000,
  )
  const error = player.locator('.player-msg.error')
  assert.equal(await error.count(), 0, (await error.count()) && (await error.innerText()))
  return title
}

// Closes the player with the back key.
export async function closePlayer(page) {
  await page.keyboard.press('Escape')
  await page.locator('.player[role="dialog"]').waitFor({ state: 'detached' })
}

// Runs the steps of a journey in order as subtests of `t`: after a failing step (the browser's picture, taken by
// `screenshot(file)`, goes to build/test-artifacts/<name>-<n>.png) the remaining ones are skipped.
export function journey(t, name, screenshot) {
  let failed = false
  let n = 0
  return (title, fn) => {
    const number = ++n
    return t.test(title, { skip: failed && 'an earlier step failed' }, async () => {
      try {
        await fn()
      } catch (e) {
        failed = true
        const dir = path.join(buildDir, 'test-artifacts')
        fs.mkdirSync(dir, { recursive: true })
        await screenshot(path.join(dir, `${name}-${number}.png`)).catch(() => {})
        throw e
      }
    })
  }
}

// What a page of the program talks to: the fake provider's playable panel (/tv/), the account service (its database
// first given to `prepare`, e.g. to add a notice), helper-host, and a browser: Debian's Chromium (`browser`), or with
// `webkit` one MiniBrowser session through WebKitWebDriver under Xvfb (`session`, see tests/web/webkit.mjs), whose
// requests cannot be rerouted: the account service then listens on the page's own address (127.0.0.1:47131).
// Everything stops after `t`.
export async function startServices(t, name, { prepare, webkit = false } = {}) {
  const clean = cleanups()
  t.after(() => clean.run())
  const home = tempHome(name)
  clean.add(() => fs.rmSync(home, { recursive: true, force: true }))
  const provider = await startProvider(makeFixtures(path.join(buildDir, 'web-fixtures')))
  clean.add(provider.stop)
  const database = path.join(home, 'account.sqlite3')
  prepare?.(database)
  const service = webkit ? await serviceOnDefaultAddress(database) : await startAccountService(database)
  clean.add(service.stop)
  const helper = await startHelperHost(home)
  clean.add(helper.stop)
  const started = { home, provider, service, helper, providerOrigin: `http://127.0.0.1:${provider.port}` }
  if (webkit) {
    const display = await startXvfb(clean)
    const session = await webkitSession(webkitEnv({ display, home, lang: 'en_US.UTF-8', build: buildDir }), clean)
    clean.add(() => session.close())
    return { ...started, session }
  }
  const browser = await chromium().launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS })
  clean.add(() => browser.close())
  return { ...started, browser }
}

// The program as a journey meets it: `startServices` and one device's page. Browser dialogs are accepted and their
// messages kept in `dialogs`; the addresses of /remux/ requests in `remuxed`.
export async function startProgram(t, name, { prepare } = {}) {
  const { home, service, helper, browser, providerOrigin } = await startServices(t, name, { prepare })
  const context = await deviceContext(browser, `device-${name}`, () => service)
  const page = await context.newPage()
  const remuxed = []
  page.on('request', (r) => r.url().includes('/remux/') && remuxed.push(decodeURIComponent(r.url())))
  const dialogs = []
  page.on('dialog', (d) => {
    dialogs.push(d.message())
    void d.accept()
  })
  await page.goto(`http://127.0.0.1:${helper.port}/`)
  return { home, page, providerOrigin, dialogs, remuxed }
}
