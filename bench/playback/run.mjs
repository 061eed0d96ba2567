// Playback benchmark in Debian's Chromium (not part of the test run): time to the first frame ("playing", as the
// engine logs it) of the HLS VOD through the helper's proxy against the same stream loaded directly, and of the MKV
// film through "/remux/" cold and with its ends warmed; the time of one arrow-key move and of a scroll to the end
// in a 20,000-row channel list.
//
//   cmake --build build --target helper-host fake-provider && node bench/playback/run.mjs [build folder] [runs]
//
// Uses the browser tests' page, fixtures and servers (tests/web). The direct HLS case loads the provider's address
// from the helper's origin, so Chromium runs with web security off here.
import { mkdtempSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { makeFixtures } from '../../tests/web/fixtures.mjs'
import { buildPages, cleanups, servePages, source, start, web } from '../../tests/web/serve.mjs'

const build = resolve(process.argv[2] ?? join(source, 'build'))
const runs = Number(process.argv[3] ?? 7)
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core')
const clean = cleanups()
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'hv-bench-playback-'))
  clean.add(() => rmSync(home, { recursive: true, force: true }))
  const pages = join(build, 'web-test-player')
  buildPages(pages)
  const media = makeFixtures(join(build, 'web-fixtures'))
  const [fp] = await start(join(build, 'fake-provider'), [media], {}, clean)
  const [hp, proxyPath] = await start(join(build, 'helper-host'), [], { HOME: home }, clean)
  await servePages(pages, clean)
  const provider = `http://127.0.0.1:${fp}`
  const helper = `http://127.0.0.1:${hp}`
  const profile = mkdtempSync(join(tmpdir(), 'hv-bench-profile-'))
  clean.add(() => rmSync(profile, { recursive: true, force: true }))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-web-security',
      '--autoplay-policy=no-user-gesture-required',
    ],
  })
  clean.add(() => context.close())
  const page = context.pages()[0] ?? (await context.newPage())

  async function firstFrame(query, withHelper = true) {
    const h = withHelper ? `helper=${encodeURIComponent(proxyPath)}&` : ''
    await page.goto(`${helper}/demo/player.html?${h}${query}`)
    const line = await page
      .waitForFunction(() => window.playerTest?.logs.find((l) => / playing after \d+ ms/.test(l)), null, {
        timeout: 30000,
      })
      .catch(async (e) => {
        const said = await page.evaluate(() => [
          document.querySelector('.player-msg.error')?.textContent,
          ...window.playerTest.logs,
        ])
        throw new Error(`${query}: ${e.message} ${JSON.stringify(said)}`)
      })
    return Number(/after (\d+) ms/.exec(await line.jsonValue())[1])
  }

  const hls = `${provider}/vod/index.m3u8`
  const film = `${provider}/movie/film.mkv`
  const proxied = []
  const direct = []
  for (let i = 0; i < runs; i++) {
    direct.push(await firstFrame(`url=${encodeURIComponent(`${hls}?run=${i}`)}`, false))
    proxied.push(await firstFrame(`url=${encodeURIComponent(`${hls}?run=${i}`)}`))
  }
  const cold = []
  const warm = []
  for (let i = 0; i < runs; i++) {
    cold.push(await firstFrame(`url=${encodeURIComponent(`${film}?cold=${i}`)}`))
    const warmed = `${film}?warm=${i}`
    await (await fetch(`${helper}${proxyPath.replace('/proxy/', '/warm/')}?url=${encodeURIComponent(warmed)}`)).text()
    warm.push(await firstFrame(`url=${encodeURIComponent(warmed)}`))
  }

  await page.goto(`${helper}/demo/player.html?rows=20000`)
  await page.waitForFunction(() => document.querySelectorAll('.test-list li').length > 0)
  const list = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()))
    document.querySelector('.test-list button').focus()
    const handler = []
    const toFrame = []
    for (let i = 0; i < 300; i++) {
      const t0 = performance.now()
      document.activeElement.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true }),
      )
      handler.push(performance.now() - t0)
      await frame()
      toFrame.push(performance.now() - t0)
    }
    const t0 = performance.now()
    for (let i = 0; i < 20; i++) {
      window.scrollTo(0, document.documentElement.scrollHeight)
      await frame()
      if (document.querySelector('.test-list li:last-child button')?.getAttribute('data-row') === '19999') break
    }
    const end = performance.now() - t0
    const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
    const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.95)]
    return {
      keyHandler: med(handler),
      keyHandlerP95: p95(handler),
      keyToFrame: med(toFrame),
      scrollToEnd: end,
      rows: document.querySelectorAll('.test-list li').length,
    }
  })

  const f = (x) => `${Math.round(x)} ms`
  const out = [
    `runs: ${runs} (medians)`,
    `HLS VOD first frame: direct ${f(median(direct))}, through the proxy ${f(median(proxied))} (${Math.round((median(proxied) / median(direct) - 1) * 100)} %)`,
    `MKV film through /remux/ first frame: cold ${f(median(cold))}, warmed ${f(median(warm))}`,
    `20,000-row list: arrow-key handler ${list.keyHandler.toFixed(2)} ms (p95 ${list.keyHandlerP95.toFixed(2)} ms), key to next frame ${list.keyToFrame.toFixed(1)} ms, scroll to the end ${list.scrollToEnd.toFixed(1)} ms, ${list.rows} rows rendered at the end`,
  ]
  process.stdout.write(out.join('\n') + '\n')
}

try {
  await main()
  await clean.run()
  process.exit(0)
} catch (e) {
  process.stdout.write(`bench/playback failed: ${e?.stack ?? e}\n`)
  await clean.run()
  process.exit(1)
}
