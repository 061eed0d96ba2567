// The player's playback cases in WebKitGTK, the webview the program ships with: Debian's MiniBrowser driven by
// WebKitWebDriver under Xvfb, the same test page and fixtures as the Chromium test.
//
//   node tests/web/player-webkit.mjs <build folder>
//   HV_TS_STARTS=30 node tests/web/player-webkit.mjs <build folder>   (only: start the live TS channel 30 times)
//
// Every driver call has a time-out, and the driver is killed by its process group: a frozen web process never
// answers. There is no sound device: GStreamer's fake audio sink is ranked first.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { makeFixtures } from './fixtures.mjs'
import { keyCases, onlineCase, playbackCases, playsPast, reconnectCase } from './player-cases.mjs'
import { buildPages, cleanups, servePages, source, start } from './serve.mjs'

const build = resolve(process.argv[2] ?? join(source, 'build'))
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
const clean = cleanups()
const step = (text) => process.stdout.write(`[webkit] ${text}\n`)
const callTimeoutMs = 30000

function freePort() {
  return new Promise((res, rej) => {
    const s = createServer()
    s.on('error', rej)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => res(port))
    })
  })
}

async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  })
  clean.add(() => xvfb.kill('SIGKILL'))
  const number = await new Promise((res, rej) => {
    let out = ''
    xvfb.stdio[3].on('data', (d) => {
      out += d
      if (out.includes('\n')) res(out.trim())
    })
    xvfb.on('exit', (code) => rej(new Error(`Xvfb exited with ${code}`)))
  })
  return `:${number}`
}

const keyCodes = {
  Escape: '\uE00C',
  Backspace: '\uE003',
  ArrowLeft: '\uE012',
  ArrowUp: '\uE013',
  ArrowRight: '\uE014',
  ArrowDown: '\uE015',
  Enter: '\uE007',
  ' ': ' ',
}

/** A WebKitWebDriver with one MiniBrowser session; `env` is the browser's environment. */
async function webkitSession(env) {
  const port = await freePort()
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, detached: true, stdio: 'ignore' })
  const kill = () => {
    try {
      process.kill(-driver.pid, 'SIGKILL')
    } catch {
      // gone already
    }
  }
  clean.add(kill)
  const base = `http://127.0.0.1:${port}`
  const call = async (method, path, body) => {
    const res = await fetch(base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(callTimeoutMs),
    })
    const json = await res.json()
    if (json.value && json.value.error) throw new Error(`${json.value.error}: ${json.value.message}`)
    return json.value
  }
  for (let i = 0; ; i++) {
    try {
      await call('GET', '/status')
      break
    } catch (e) {
      if (i > 50) throw e
      await new Promise((r) => setTimeout(r, 100))
    }
  }
  const session = await call('POST', '/session', {
    capabilities: {
      alwaysMatch: {
        browserName: 'MiniBrowser',
        'webkitgtk:browserOptions': { binary: miniBrowser, args: ['--automation', '--autoplay-policy=allow'] },
      },
    },
  })
  const id = session.sessionId
  const s = `/session/${id}`
  return {
    kill,
    async close() {
      await call('DELETE', s).catch(() => {})
      kill()
    },
    open: (url) => call('POST', `${s}/url`, { url }),
    async run(body) {
      const script = `const done = arguments[arguments.length - 1];
        (async () => { ${body} })().then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }))`
      const r = await call('POST', `${s}/execute/async`, { script, args: [] })
      if (r && r.err !== undefined) throw new Error(r.err)
      return r?.ok
    },
    async key(name) {
      const value = keyCodes[name] ?? name
      await call('POST', `${s}/actions`, {
        actions: [
          {
            type: 'key',
            id: 'keyboard',
            actions: [
              { type: 'keyDown', value },
              { type: 'keyUp', value },
            ],
          },
        ],
      })
    },
    async click(sel) {
      const el = await call('POST', `${s}/element`, { using: 'css selector', value: sel })
      await call('POST', `${s}/element/${Object.values(el)[0]}/click`, {})
    },
  }
}

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'hv-webkit-home-'))
  clean.add(() => rmSync(home, { recursive: true, force: true }))
  const pages = join(build, 'web-test-player')
  buildPages(pages)
  const media = makeFixtures(join(build, 'web-fixtures'))
  const [fp] = await start(join(build, 'fake-provider'), [media], {}, clean)
  const [hp, proxyPath] = await start(join(build, 'helper-host'), [], { HOME: home }, clean)
  await servePages(pages, clean)
  const display = await startXvfb()
  const provider = `http://127.0.0.1:${fp}`
  const helper = `http://127.0.0.1:${hp}`
  const env = (lang) => ({
    ...process.env,
    DISPLAY: display,
    HOME: home,
    LANG: lang,
    LC_ALL: lang,
    LANGUAGE: '',
    GST_PLUGIN_FEATURE_RANK: 'fakeaudiosink:MAX',
    GST_REGISTRY: join(build, 'gst-registry.bin'),
  })
  const driverFor = (session) => ({
    async open(query) {
      await session.open(`${helper}/demo/player.html?helper=${encodeURIComponent(proxyPath)}&${query}`)
      for (let i = 0; i < 100; i++) {
        if ((await session.run('return document.title')) === 'ready') return
        await new Promise((r) => setTimeout(r, 100))
      }
      throw new Error('the test page did not load')
    },
    run: (body) => session.run(body),
    key: (name) => session.key(name),
    click: (sel) => session.click(sel),
  })

  const starts = Number(process.env.HV_TS_STARTS ?? 0)
  if (starts > 0) {
    const session = await webkitSession(env('en_US.UTF-8'))
    const d = driverFor(session)
    for (let i = 1; i <= starts; i++) {
      const t = Date.now()
      await d.open(`url=${encodeURIComponent(`${provider}/live/u/p/1.ts`)}&live=1&title=Live`)
      await playsPast(d, 2)
      step(`live TS start ${i}/${starts}: playing past 2 s after ${Date.now() - t} ms`)
    }
    await session.close()
    return
  }

  const session = await webkitSession(env('en_US.UTF-8'))
  const d = driverFor(session)
  const ctx = { provider, step, hevc: true, ac3: true, pip: false, stallRetry: true }
  await playbackCases(d, ctx)

  await onlineCase(d, ctx)
  await reconnectCase(d, ctx)
  await keyCases(d, ctx)
  await session.close()
  step(`starts that stalled and were opened again: ${ctx.stalls ?? 0}`)

  // Under Debian's default locale the webview reports the language "C": the track menus still work.
  const c = await webkitSession(env('C.UTF-8'))
  const dc = driverFor(c)
  assert.equal(await (async () => (await dc.open('rows=1'), dc.run('return navigator.language')))(), 'C')
  await dc.open(`url=${encodeURIComponent(`${provider}/movie/film.mkv`)}&title=C`)
  await playsPast(dc, 1)
  await c.click('button[aria-label="Playback settings"]')
  const labels = await dc.run(
    `for (let i = 0; i < 50 && !document.querySelector('.menu-group[aria-label="Audio"]'); i++) await new Promise((r) => setTimeout(r, 100));
     return [...document.querySelectorAll('.menu-group[aria-label="Audio"] .pill')].map((p) => p.textContent)`,
  )
  assert.deepEqual(labels, ['English', 'German · 5.1'])
  step('under the "C" locale the track menu names the tracks in English')
  await c.close()
}

try {
  await main()
  step('all passed')
  await clean.run()
  process.exit(0)
} catch (e) {
  process.stdout.write(`[webkit] FAILED: ${e?.stack ?? e}\n`)
  await clean.run()
  process.exit(1)
}
