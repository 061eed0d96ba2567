// The player's playback cases in WebKitGTK, the webview the program ships with: Debian's MiniBrowser driven by
// WebKitWebDriver under Xvfb, the same test page and fixtures as the Chromium test.
//
//   node tests/web/player-webkit.mjs <build folder>
//   HV_TS_STARTS=30 node tests/web/player-webkit.mjs <build folder>   (only: start the live TS channel 30 times)
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { makeFixtures } from './fixtures.mjs'
import {
  filmEndCase,
  keyCases,
  logoCase,
  onlineCase,
  playbackCases,
  playsPast,
  reconnectCase,
} from './player-cases.mjs'
import { buildPages, cleanups, servePages, source, start, startAsideHelpers } from './serve.mjs'
import { startXvfb, webkitEnv, webkitSession } from './webkit.mjs'

const build = resolve(process.argv[2] ?? join(source, 'build'))
const clean = cleanups()
const step = (text) => process.stdout.write(`[webkit] ${text}\n`)
const video = 'const v = document.querySelector("video");'

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'hv-webkit-home-'))
  clean.add(() => rmSync(home, { recursive: true, force: true }))
  const pages = join(build, 'web-test-player')
  buildPages(pages)
  const media = makeFixtures(join(build, 'web-fixtures'))
  const [fp] = await start(join(build, 'fake-provider'), [media], {}, clean)
  const [hp, proxyPath] = await start(join(build, 'helper-host'), [], { HOME: home }, clean)
  const aside = await startAsideHelpers(build, clean)
  await servePages(pages, clean)
  const display = await startXvfb(clean)
  const provider = `http://127.0.0.1:${fp}`
  const helper = { origin: `http://127.0.0.1:${hp}`, proxyPath }
  const env = (lang) => webkitEnv({ display, home, lang, build })
  const driverFor = (session) => ({
    async open(query, via = helper) {
      await session.open(`${via.origin}/demo/player.html?helper=${encodeURIComponent(via.proxyPath)}&${query}`)
      for (let i = 0; i < 100; i++) {
        if ((await session.run('return document.title')) === 'ready') return
        await new Promise((r) => setTimeout(r, 100))
      }
      throw new Error('the test page did not load')
    },
    run: (body) => session.run(body),
    key: (name) => session.key(name),
    click: (sel) => session.click(sel),
    move: (x, y) => session.move(x, y),
  })

  const starts = Number(process.env.HV_TS_STARTS ?? 0)
  if (starts > 0) {
    const session = await webkitSession(env('en_US.UTF-8'), clean)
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

  const session = await webkitSession(env('en_US.UTF-8'), clean)
  const d = driverFor(session)
  const ctx = { provider, step, hevc: true, ac3: true, pip: false, aside, pieces: true }
  await filmEndCase(d, ctx)
  await logoCase(d, ctx)
  await playbackCases(d, ctx)

  await onlineCase(d, ctx)
  await reconnectCase(d, ctx)
  await keyCases(d, ctx)
  await session.close()
  step(`seeks made again because the webview left them unfinished: ${ctx.seeksAgain ?? 0}`)

  // An E-AC-3 film: the webview plays E-AC-3, so the converter sends the track as it is ("ec-3"), and it plays. In a
  // session of its own: after the cases above, in the same webview, it has been seen not to start at all (open).
  const es = await webkitSession(env('en_US.UTF-8'), clean)
  const ed = driverFor(es)
  await ed.open(`url=${encodeURIComponent(`${provider}/movie/eac3.mkv`)}&title=EAC3`)
  await playsPast(ed, 3)
  const eac3 = await ed.run(`${video} return { tracks: v.audioTracks?.length ?? null, error: v.error?.code ?? null }`)
  assert.deepEqual(eac3, { tracks: 1, error: null })
  const appLog = readFileSync(join(home, 'Library/Logs/Harborview/app.log'), 'utf8')
  assert.match(appLog, /remux: \S+ from 0 s, avc1\.[0-9a-f]{6},ec-3, ready in/)
  assert.match(appLog, /: audio eac3 plays in the page, copying it; ffmpeg starts again/)
  step('an E-AC-3 film comes with its track unconverted ("ec-3") and plays')
  await es.close()

  // Under Debian's default locale the webview reports the language "C": the track menus still work.
  const c = await webkitSession(env('C.UTF-8'), clean)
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
