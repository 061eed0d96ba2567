// Browser test of the player in Debian's Chromium: the player test page through helper-host's /demo/ route, the
// streams from the fake provider through the helper's /proxy/ and /remux/ routes (ffmpeg's, and the in-process
// converter's in a helper-host with VELVETCAST_CONVERT set).
//
//   node tests/web/player.mjs <build folder>
import { mkdtempSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { makeFixtures } from './fixtures.mjs'
import { filmEndCase, keyCases, logoCase, listCase, onlineCase, playbackCases, reconnectCase } from './player-cases.mjs'
import { buildPages, cleanups, servePages, source, start, startAsideHelpers, web } from './serve.mjs'

const build = resolve(process.argv[2] ?? join(source, 'build'))
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core')
const clean = cleanups()
const step = (text) => process.stdout.write(`[player] ${text}\n`)

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'hv-player-home-'))
  const profile = mkdtempSync(join(tmpdir(), 'hv-player-profile-'))
  clean.add(() => rmSync(home, { recursive: true, force: true }))
  clean.add(() => rmSync(profile, { recursive: true, force: true }))
  const pages = join(build, 'web-test-player')
  buildPages(pages)
  const media = makeFixtures(join(build, 'web-fixtures'))
  const [fp] = await start(join(build, 'fake-provider'), [media], {}, clean)
  const [hp, proxyPath] = await start(join(build, 'helper-host'), [], { HOME: home }, clean)
  const aside = await startAsideHelpers(build, clean)
  await servePages(pages, clean)
  const provider = `http://127.0.0.1:${fp}`
  const helper = { origin: `http://127.0.0.1:${hp}`, proxyPath }
  step(`fake provider on ${fp}, helper on ${hp}`)

  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--autoplay-policy=no-user-gesture-required',
    ],
  })
  clean.add(() => context.close())
  const page = context.pages()[0] ?? (await context.newPage())
  page.on('pageerror', (e) => process.stdout.write(`[page error] ${e.message}\n`))
  const driver = {
    async open(query, via = helper) {
      await page.goto(`${via.origin}/demo/player.html?helper=${encodeURIComponent(via.proxyPath)}&${query}`)
      await page.waitForFunction(() => document.title === 'ready', null, { timeout: 20000 })
    },
    run: (body) => page.evaluate(`(async () => { ${body} })()`),
    key: (name) => page.keyboard.press(name === ' ' ? 'Space' : name),
    click: (sel) => page.click(sel),
    move: (x, y) => page.mouse.move(x, y),
  }
  const ctx = { provider, step, hevc: false, aside }
  await filmEndCase(driver, ctx)
  await logoCase(driver, ctx)
  await playbackCases(driver, ctx)
  await onlineCase(driver, ctx)
  await reconnectCase(driver, ctx)
  await keyCases(driver, ctx)
  await listCase(driver, ctx)
}

try {
  await main()
  step('all passed')
  await clean.run()
  process.exit(0)
} catch (e) {
  process.stdout.write(`[player] FAILED: ${e?.stack ?? e}\n`)
  await clean.run()
  process.exit(1)
}
