// The application on a large library in Debian's Chromium (not part of the test run): 100,000 channels, 50,000
// films and 10,000 series from the fake provider's panel, through helper-host and the account service. Times from
// the start of the page to an interactive Home with a cold load and with the library cached, the search's answer
// to a keystroke, an arrow-key move and a jump to the end of the channel list, and the page's memory.
//
//   cmake --build build --target helper-host fake-provider harborview-account
//   sh tests/app/in_own_network.sh node bench/app/run.mjs [build] [runs]
//
// HV_BENCH_SPLIT=1 also reads the playlist cache whole from the page and times it (as webkit.mjs does).
// HV_BENCH_PROFILE=<dir> writes CPU profiles of the page's main thread (bench/app/hot.mjs reads them), and
// HV_BENCH_TRACE=<file> a Chromium trace of one more cached start; the figures of such a run are not the ones to
// keep.
import fs from 'node:fs'
import path from 'node:path'
import { makeFixtures } from '../../tests/web/fixtures.mjs'
import {
  arrowMoves,
  awaitSearchAnswer,
  cacheRead,
  forgetLibrary,
  homeLabels,
  jumpToEnd,
  lastChannel,
  LIBRARY,
  liveTile,
  median,
  ms,
  p95,
  panelPath,
  searchAnswer,
  watchHome,
} from './in-page.mjs'

const build = path.resolve(process.argv[2] ?? 'build')
process.env.HV_BUILD_DIR ??= build
const runs = Number(process.argv[3] ?? 3)
const {
  addXtream,
  CHROMIUM_ARGS,
  chromium,
  deviceContext,
  startAccountService,
  startHelperHost,
  startPage,
  startProvider,
  tempHome,
} = await import('../../tests/e2e/support.mjs')

// Milliseconds from the page's start (its time origin) until Home shows the whole library and answers a frame.
async function homeReady(page) {
  await page.waitForFunction(() => window.__homeReadyAt !== undefined, null, { polling: 'raf', timeout: 180000 })
  return page.evaluate(() => window.__homeReadyAt)
}

// With HV_BENCH_PROFILE=<dir>, the page's main thread is sampled while `work` runs and the CPU profile written to
// <dir>/<name>.cpuprofile (bench/app/hot.mjs summarises one; Chromium's DevTools open it too).
const profileDir = process.env.HV_BENCH_PROFILE
async function profiled(page, name, work) {
  if (!profileDir) return work()
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Profiler.enable')
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
  await cdp.send('Profiler.start')
  try {
    return await work()
  } finally {
    const { profile } = await cdp.send('Profiler.stop')
    fs.mkdirSync(profileDir, { recursive: true })
    fs.writeFileSync(path.join(profileDir, `${name}.cpuprofile`), JSON.stringify(profile))
    await cdp.detach()
  }
}

// With HV_BENCH_TRACE=<file>, a Chromium trace (all threads, workers too) of one more cached start is written there.
async function traced(page, file, work) {
  const browser = page.context().browser()
  await browser.startTracing(page, {
    path: file,
    categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink.user_timing', '__metadata'],
  })
  try {
    return await work()
  } finally {
    await browser.stopTracing()
  }
}

async function heap(page) {
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Performance.enable')
  await cdp.send('HeapProfiler.collectGarbage')
  const { metrics } = await cdp.send('Performance.getMetrics')
  await cdp.detach()
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]))
  return { used: m.JSHeapUsedSize / 2 ** 20, total: m.JSHeapTotalSize / 2 ** 20, nodes: m.Nodes }
}

async function main() {
  const home = tempHome('bench-app')
  const stops = [() => fs.rmSync(home, { recursive: true, force: true })]
  try {
    const media = makeFixtures(path.join(build, 'web-fixtures'))
    const provider = await startProvider(media)
    stops.unshift(provider.stop)
    const service = await startAccountService(path.join(home, 'account.sqlite3'))
    stops.unshift(service.stop)
    const helper = await startHelperHost(home)
    stops.unshift(helper.stop)
    const browser = await chromium().launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS })
    stops.unshift(() => browser.close())
    const context = await deviceContext(browser, 'bench-app', () => service)
    await context.addInitScript(watchHome, homeLabels)
    const page = await context.newPage()
    await page.goto(`http://127.0.0.1:${helper.port}/`)
    await startPage(page)
    const server = `http://127.0.0.1:${provider.port}${panelPath}`
    const added = Date.now()
    await addXtream(page, { name: 'Large panel', server, user: 'viewer', password: 'secret' })
    await homeReady(page)
    const addSeconds = (Date.now() - added) / 1000

    const cold = []
    const cached = []
    for (let i = 0; i < runs; i++) {
      await page.evaluate(forgetLibrary)
      cold.push(
        await profiled(page, `home-cold-${i}`, async () => {
          await page.reload()
          return homeReady(page)
        }),
      )
      await page.waitForTimeout(3000) // the cache is written after the load
      cached.push(
        await profiled(page, `home-cached-${i}`, async () => {
          await page.reload()
          return homeReady(page)
        }),
      )
    }
    if (process.env.HV_BENCH_TRACE) {
      await traced(page, process.env.HV_BENCH_TRACE, async () => {
        await page.reload()
        return homeReady(page)
      })
    }
    const homeHeap = await heap(page)

    // Live TV: the search's answer to a keystroke (the channel rows change and the next frame is drawn).
    await page.getByRole('button', { name: liveTile }).click()
    await page.locator('.lv-rows .lv-ch').first().waitFor()
    const liveHeap = await heap(page)
    await page.getByRole('button', { name: 'Search Live TV' }).click()
    const field = page.getByRole('searchbox', { name: 'Search Live TV' })
    await field.waitFor()
    const keystrokes = []
    for (const key of ['9', '9', '9', '9', 'Backspace', 'Backspace', 'Backspace', 'Backspace']) {
      await page.evaluate(awaitSearchAnswer)
      keystrokes.push(
        await profiled(page, `keystroke-${keystrokes.length}`, async () => {
          await field.press(key)
          return page.evaluate(searchAnswer)
        }),
      )
    }

    // Arrow-key moves in the channel list and a jump to its end.
    await page.getByRole('navigation', { name: 'Channel groups' }).locator('[data-focus-id="grp:all"]').click()
    await page.locator('.lv-rows .lv-ch').first().focus()
    const moves = await profiled(page, 'moves', () => page.evaluate(arrowMoves))
    if (moves.error) throw new Error(moves.error)
    const end = await page.evaluate(jumpToEnd, lastChannel)
    const endHeap = await heap(page)
    const cache = process.env.HV_BENCH_SPLIT && (await page.evaluate(cacheRead))

    const lines = [
      `library: ${LIBRARY.live} channels, ${LIBRARY.movie} films, ${LIBRARY.series} series; ${runs} runs (medians)`,
      `adding the playlist to a full Home: ${addSeconds.toFixed(1)} s`,
      `interactive Home from the page's start: cold ${ms(median(cold))} (${cold.map((x) => Math.round(x)).join(', ')}), cached ${ms(median(cached))} (${cached.map((x) => Math.round(x)).join(', ')})`,
      `search keystroke to the next frame with the new rows: ${keystrokes.map((x) => Math.round(x)).join(', ')} ms (median ${ms(median(keystrokes))})`,
      `arrow-key move: handler ${ms(median(moves.handler))} (p95 ${ms(p95(moves.handler))}), key to the next frame ${ms(median(moves.toFrame))} (p95 ${ms(p95(moves.toFrame))})`,
      `jump to the end of the channel list: ${ms(end.ms)}, last channel ${end.reached ? 'shown' : 'NOT shown'}, ${end.rows} rows rendered`,
      `JS heap after GC: Home ${homeHeap.used.toFixed(0)} MiB (${homeHeap.nodes} DOM nodes), Live TV ${liveHeap.used.toFixed(0)} MiB (${liveHeap.nodes} nodes), at the list's end ${endHeap.used.toFixed(0)} MiB (${endHeap.nodes} nodes)`,
    ]
    if (cache)
      lines.push(
        `the playlist cache read whole from the page: open ${Math.round(cache.open)} ms, ${Object.entries(cache.stores)
          .map(([name, x]) => `${name} ${Math.round(x.ms)} ms (${x.records} records)`)
          .join(', ')}`,
      )
    process.stdout.write(lines.join('\n') + '\n')
  } finally {
    for (const stop of stops) await stop()
  }
}

await main()
