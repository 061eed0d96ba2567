// Browser test of library loading: Debian's Chromium loads the test entry page through helper-host's /demo/ route
// and loads an Xtream Codes account and M3U links from the fake provider through the helper's /proxy/ route.
//
//   node tests/web/run.mjs <build folder>
//
// Starts the fake provider, helper-host and a small server for the built entry page on 127.0.0.1:5180 (where the
// helper's /demo/ route forwards), then drives a fresh Chromium profile with playwright-core.
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { buildPages, cleanups, servePages, source, start, web } from './serve.mjs'

const build = resolve(process.argv[2] ?? join(source, 'build'))
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core')
const clean = cleanups()
const step = (text) => process.stdout.write(`[web] ${text}\n`)

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'hv-web-home-'))
  const profile = mkdtempSync(join(tmpdir(), 'hv-web-profile-'))
  const pageDir = join(build, 'web-test')
  clean.add(() => rmSync(home, { recursive: true, force: true }))
  clean.add(() => rmSync(profile, { recursive: true, force: true }))

  step('building the test entry page')
  buildPages(pageDir)

  const [fp] = await start(join(build, 'fake-provider'), [], {}, clean)
  const [hp, proxyPath] = await start(join(build, 'helper-host'), [], { HOME: home }, clean)
  await servePages(pageDir, clean)
  const provider = `http://127.0.0.1:${fp}`
  const helper = `http://127.0.0.1:${hp}`
  step(`fake provider on ${fp}, helper on ${hp}`)

  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  clean.add(() => context.close())
  const page = context.pages()[0] ?? (await context.newPage())
  page.on('console', (m) => {
    if (m.type() === 'error') process.stdout.write(`[page] ${m.text()}\n`)
  })
  page.on('pageerror', (e) => process.stdout.write(`[page error] ${e.message}\n`))
  await page.goto(`${helper}/demo/library.html?helper=${encodeURIComponent(proxyPath)}`)
  await page.waitForFunction(() => document.title === 'ready', null, { timeout: 20000 })

  const run = (src, options = {}) => page.evaluate(([s, o]) => window.webtest.run(s, o), [src, options])
  const last = (r) => r.published[r.published.length - 1]?.summary
  const log = async (clear) =>
    (await (await fetch(`${provider}/__log${clear ? '?clear=1' : ''}`)).text()).split('\n').filter(Boolean)

  // 1. An Xtream Codes account, through the worker, with progress, the cache and the panel's guide.
  const alice = {
    id: 'x-alice',
    name: 'Panel',
    kind: 'xtream',
    server: provider,
    username: 'alice',
    password: 'secret',
  }
  const a = await run(alice, { guide: true })
  assert.equal(a.error, undefined)
  const la = last(a)
  assert.deepEqual(la.parts, { live: 4500, movie: 600, series: 120 })
  assert.equal(la.categories, 7)
  assert.equal(la.ids[0], 'l1000')
  assert.ok(la.urls[0].startsWith(`${provider}/live/alice/secret/1000.`), la.urls[0])
  assert.ok(la.xtream && la.expires > Date.now())
  assert.equal(la.epgUrl, `${provider}/xmltv.php?username=alice&password=secret`)
  assert.ok(a.progress.length > 0)
  assert.deepEqual(a.progress[a.progress.length - 1], { overall: 99, part: { live: 100, movie: 100, series: 100 } })
  assert.equal(a.guide?.channels, 60)
  step('Xtream Codes account loaded through the worker with progress and guide')

  // 2. A reload with the panel answering slowly: the cached library is published before the provider answers;
  //    the fresh film and series parts are not downloaded again.
  await log(true)
  const slow = await run({ ...alice, server: `${provider}/slow` })
  assert.equal(slow.error, undefined)
  assert.ok(slow.published.length >= 1)
  assert.equal(slow.published[0].runDone, false)
  assert.deepEqual(slow.published[0].summary.ids, la.ids.slice(0, 4500))
  const early = slow.published.filter((p) => !p.runDone).pop().summary
  assert.deepEqual(early.ids, la.ids)
  const asked = (await log(false)).join('\n')
  assert.match(asked, /action=get_live_streams/)
  assert.doesNotMatch(asked, /action=get_vod_streams|action=get_series&/)
  // a live part that comes back with the same signature is not published again: every publish after the first
  // brings another part or another guide address (here the panel's, now under /slow)
  slow.published.slice(1).forEach((p, i) => {
    const before = slow.published[i].summary
    assert.ok(
      p.summary.ids.length !== before.ids.length || p.summary.epgUrl !== before.epgUrl,
      `publish ${i + 1} repeats`,
    )
  })
  step('cached library shown before the slow provider answered; fresh parts kept')

  // 2b. A film part stored 7 hours ago is downloaded again, a series part stored 5 hours ago is not.
  await page.evaluate(() => window.webtest.agePart('x-alice:movie', 7 * 3600_000))
  await page.evaluate(() => window.webtest.agePart('x-alice:series', 5 * 3600_000))
  await log(true)
  const aged = await run(alice)
  assert.equal(aged.error, undefined)
  const asked2 = (await log(false)).join('\n')
  assert.match(asked2, /action=get_vod_streams/)
  assert.doesNotMatch(asked2, /action=get_series&/)
  step('a film part older than six hours is reloaded, a younger series part is not')

  // 2c. With the provider out of reach the cached library stays and no error is shown.
  const offline = await run({ ...alice, server: 'http://127.0.0.1:1' })
  assert.equal(offline.error, undefined)
  assert.deepEqual(last(offline).ids, la.ids)
  step('no provider: the cached library stays, no error')

  // 3. An M3U link served with a playlist type (and no byte-order mark), which the helper rewrites: ids and
  //    addresses stay the provider's.
  const listUrl = `${provider}/m3u/list.m3u?n=12000`
  const typedUrl = `${listUrl}&bom=0&type=audio/x-mpegurl`
  const rewritten = await (await fetch(`${helper}${proxyPath}?url=${encodeURIComponent(typedUrl)}`)).text()
  assert.match(rewritten, new RegExp(`\n${proxyPath}\\?url=http%3A%2F%2F127\\.0\\.0\\.1`))
  const m = await run({ id: 'm-typed', name: 'M3U', kind: 'm3u', url: typedUrl }, { guide: true })
  assert.equal(m.error, undefined)
  const lm = last(m)
  assert.deepEqual(lm.parts, { live: 10800, movie: 1200, series: 0 })
  assert.ok(
    lm.urls.every((u) => u.startsWith(`${provider}/`)),
    lm.urls.find((u) => !u.startsWith(provider)),
  )
  const plain = await page.evaluate((u) => window.webtest.plainIds(u), listUrl)
  assert.deepEqual(new Set(lm.ids), new Set(plain))
  assert.equal(lm.epgUrl, `${provider}/epg/guide.xml.gz`)
  assert.equal(m.guide?.channels, 60)
  assert.match(m.guide.first.title, /^News & Weather -?\d+$/)
  assert.equal(m.guide.first.desc, 'Live <b>report</b> & more')
  step('M3U link loaded with the provider addresses; .gz guide filled the guide map')

  // 4. The same list from a ".m3u8" path and from an address with an upper-case scheme.
  const m8 = await run({ id: 'm-m3u8', name: 'M3U8', kind: 'm3u', url: `${provider}/m3u/list.m3u8?n=12000&bom=0` })
  assert.deepEqual(last(m8).ids, lm.ids)
  const upper = await run({
    id: 'm-upper',
    name: 'Upper',
    kind: 'm3u',
    url: `HTTP://127.0.0.1:${fp}/m3u/list.m3u?n=300`,
  })
  assert.equal(upper.error, undefined)
  assert.equal(last(upper).ids.length, 300)
  step('".m3u8" path and upper-case scheme give the same library')

  // 5. Without workers the main thread gives the same libraries.
  const mw = await run({ id: 'm-noworker', name: 'M3U', kind: 'm3u', url: listUrl }, { noWorkers: true })
  assert.deepEqual(last(mw).ids, lm.ids)
  const aw = await run({ ...alice, id: 'x-noworker' }, { noWorkers: true })
  assert.deepEqual(last(aw).ids, la.ids)
  step('main-thread fallback gives the same libraries')

  // 5b. Workers that fail with an error event as their script starts: the same libraries from the main thread.
  const bm = await run({ id: 'm-broken', name: 'M3U', kind: 'm3u', url: listUrl }, { brokenWorkers: true })
  assert.equal(bm.error, undefined)
  assert.ok(bm.brokenWorkers >= 4, `${bm.brokenWorkers} workers failed`)
  assert.deepEqual(last(bm).ids, lm.ids)
  const bx = await run({ ...alice, id: 'x-broken' }, { brokenWorkers: true })
  assert.equal(bx.error, undefined)
  assert.deepEqual(last(bx).ids, la.ids)
  step('workers that fail with an error event: the main thread gives the same libraries')

  // 5c. The progress of a part follows the byte count of its cached copy: with a cached size of a quarter of the
  //     list, the live part stands at 99 from a quarter on; by the estimate alone (3,000,000 bytes) a list below
  //     13 MB never shows 99.
  const size = await page.evaluate(() => window.webtest.partBytes('m-typed:live'))
  assert.ok(size > 500_000 && size < 10_000_000, `cached size ${size}`)
  await page.evaluate((b) => window.webtest.partBytes('m-typed:live', b), Math.round(size / 4))
  const rated = await run({ id: 'm-typed', name: 'M3U', kind: 'm3u', url: `${typedUrl}&rate=${Math.round(size / 2)}` })
  assert.equal(rated.error, undefined)
  const livePcts = rated.progress.map((p) => p.part.live)
  assert.ok(livePcts.includes(99), `live progress ${livePcts}`)
  assert.equal(livePcts[livePcts.length - 1], 100)
  step('the cached byte count is the expected size of the progress')

  // 6. Failures shown as they stand.
  const errors = [
    [{ ...alice, id: 'x-old', username: 'old' }, 'Account is Expired.'],
    [{ ...alice, id: 'x-wrong', password: 'nope' }, 'Wrong username or password.'],
    [
      { id: 'm-missing', name: 'M', kind: 'm3u', url: `${provider}/m3u/missing.txt` },
      'Could not download the playlist (404).',
    ],
    [{ id: 'm-text', name: 'M', kind: 'm3u', url: `${provider}/__echo` }, 'This file is not an M3U playlist.'],
  ]
  for (const [src, text] of errors) {
    const r = await run(src)
    assert.equal(r.error, text)
    assert.equal(r.published.length, 0)
  }
  step('failures reported with their sentences')

  // 7. The cache holds the parts and meta of every loaded source, under "<id>:<part>" keys.
  const keys = await page.evaluate(() => window.webtest.cacheKeys())
  for (const id of ['x-alice', 'm-typed', 'm-noworker', 'x-noworker'])
    for (const part of ['meta', 'live', 'movie', 'series'])
      assert.ok(keys.includes(`${id}:${part}`), `${id}:${part} in ${keys}`)
  assert.ok(keys.every((k) => k.includes(':')))
  assert.ok(!keys.some((k) => k.startsWith('x-wrong') || k.startsWith('x-old')))
  step('IndexedDB holds the expected keys')

  // 8. Records of playlists that are gone are dropped, whatever their kind; those of the kept playlists and keys
  //    of another shape stay.
  await page.evaluate(() => window.webtest.putRecord('gone-file:file', '#EXTM3U'))
  await page.evaluate(() => window.webtest.putRecord('note:other', 1))
  await page.evaluate(() => window.webtest.dropOrphanEntries(['x-alice', 'm-typed']))
  const after = await page.evaluate(() => window.webtest.cacheKeys())
  const kept = ['x-alice', 'm-typed'].flatMap((id) => ['meta', 'live', 'movie', 'series'].map((p) => `${id}:${p}`))
  assert.deepEqual(after, [...kept, 'note:other'].sort())
  step('records of playlists that are gone are dropped')
}

try {
  await main()
  step('all passed')
  await clean.run()
  process.exit(0)
} catch (e) {
  process.stdout.write(`[web] FAILED: ${e?.stack ?? e}\n`)
  await clean.run()
  process.exit(1)
}
