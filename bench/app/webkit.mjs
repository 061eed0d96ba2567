// The application on a large library in WebKitGTK, the webview the program ships with (not part of the test run):
// the same library, parts and figures as run.mjs (Chromium), in Debian's MiniBrowser driven through WebKitWebDriver
// under Xvfb as the WebKitGTK tests drive it (tests/e2e/support.mjs, tests/web/webkit.mjs). No memory figure:
// WebKitGTK offers no heap API to a page or to WebDriver.
//
//   cmake --build build --target helper-host fake-provider harborview-account
//   sh tests/app/in_own_network.sh node bench/app/webkit.mjs [build] [runs]
//
// Every time is taken in the page (bench/app/in-page.mjs). WebDriver cannot add a script to a document's start, so
// at each start of the page (a reload; for a cold start, a navigation from a page that deleted the cache) the Home
// watcher is installed by the first script the driver runs in the new document, and a start whose Home already
// showed the whole library by then is counted as not measured.
import { spawnSync } from 'node:child_process'
import path from 'node:path'
import {
  arrowMoves,
  arrowMoveSplit,
  awaitSearchAnswer,
  cacheRead,
  forgetLibrary,
  homeLabels,
  idleFrames,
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
// HV_BENCH_SPLIT=1 adds where the time went, by time stamps in the page (each start's steps, each keystroke's and
// each key move's parts, idle frames, a whole read of the cache); such a run's figures are not the ones to keep.
const split = Boolean(process.env.HV_BENCH_SPLIT)
const { startServices } = await import('../../tests/e2e/support.mjs')

// Runs one of in-page.mjs's functions in the page with the given arguments; gives its (awaited) result.
const inPage = async (session, fn, ...args) =>
  (await session.run(`return await (${fn})(...${JSON.stringify(args)})`)) ?? undefined

// Starts the page again (`go`) and times its start to an interactive Home. The watcher goes in by the first script
// that runs in the new document (its time origin differs from the old one's); gives the milliseconds from the page's
// start (NaN if Home was complete before the watcher was in) and when the watcher went in.
async function homeStart(session, go) {
  const before = await session.run('return performance.timeOrigin')
  await go()
  const watch = `if (performance.timeOrigin === ${before}) return null
    return (${watchHome})(${JSON.stringify(homeLabels)})`
  let installed = null
  for (const end = Date.now() + 60000; !installed; ) {
    installed = await session.run(watch).catch((e) => {
      if (Date.now() > end) throw e
      return null // the old document went away under the script
    })
    if (!installed && Date.now() > end) throw new Error('no new document after the start')
  }
  if (installed.shown) return { ms: NaN, installedAt: installed.at }
  const at = await session.until('an interactive Home', 'window.__homeReadyAt', 180000)
  // The page's own steps to it: its document loaded, and each tile's part whole.
  const steps = await session.run(`const n = performance.getEntriesByType('navigation')[0]
    return [n.responseEnd, n.domContentLoadedEventEnd, n.loadEventEnd, ...${JSON.stringify(homeLabels)}.map((l) => window.__homeSteps[l])]`)
  return { ms: at, installedAt: installed.at, steps }
}

function webkitVersion() {
  const r = spawnSync('dpkg-query', ['-W', '-f', '${Version}', 'libwebkit2gtk-4.1-0'], { encoding: 'utf8' })
  return r.stdout || 'unknown'
}

async function main() {
  const stops = []
  // startServices' clean-ups, run when the benchmark ends as after a test.
  const owner = { after: (f) => stops.push(f) }
  try {
    const { provider, helper, session } = await startServices(owner, 'bench-webkit', { webkit: true })
    const origin = `http://127.0.0.1:${helper.port}/`
    const reload = () => session.run('setTimeout(() => location.reload()); return null')
    await session.open(origin)
    await session.viewport(1280, 720) // run.mjs's (Playwright's default)

    // "Start watching", then the Xtream Codes login typed into the add-playlist form.
    await session.clickOn('.foyer[data-door="welcome"] button', 'Start watching')
    await session.until(
      'the playlist form',
      `document.querySelector('form.auth-card h2')?.textContent === 'Add your playlist'`,
    )
    await session.clickOn('form.auth-card [role="tab"]', 'Xtream Codes')
    const fields = [
      ['Name', 'Large panel'],
      ['Server address', `http://127.0.0.1:${provider.port}${panelPath}`],
      ['Username', 'viewer'],
      ['Password', 'secret'],
    ]
    for (const [label, text] of fields) {
      await session.clickOn('form.auth-card label', label)
      await session.type(text)
    }
    const add = await inPage(session, watchHome, homeLabels)
    if (add.shown) throw new Error('Home showed the library before the playlist was added')
    await session.run(`window.addEventListener('click', () => (window.__addedAt = performance.now()), {
      capture: true, once: true }); return null`)
    await session.clickOn('form.auth-card button[type="submit"]', 'Add playlist')
    const homeAt = await session.until('Home with the whole library', 'window.__homeReadyAt', 180000)
    const addSeconds = (homeAt - (await session.run('return window.__addedAt'))) / 1000

    await new Promise((r) => setTimeout(r, 3000)) // the cache is written after the load
    const cold = []
    const deletionWaits = []
    const cached = []
    for (let i = 0; i < runs; i++) {
      // WebKitGTK drops a deletion that the app's open cache holds back once the page is left (the "cold" start
      // would read the cache): the cache is deleted from a page of the same origin that does not open it, reached
      // through a blank page (straight from the app's page, the deletion stayed blocked).
      await session.open('about:blank')
      await new Promise((r) => setTimeout(r, 2000))
      await session.open(`${origin}apple-touch-icon.png`)
      const asked = Date.now()
      const deleted = await inPage(session, forgetLibrary, 25000)
      if (deleted !== 'success') throw new Error(`the playlist cache was not deleted: ${deleted}`)
      deletionWaits.push(Date.now() - asked)
      cold.push(await homeStart(session, () => session.open(origin)))
      await new Promise((r) => setTimeout(r, 3000)) // the cache is written after the load
      cached.push(await homeStart(session, reload))
    }

    // Live TV: the search's answer to a keystroke (the channel rows change and the next frame is drawn).
    await session.clickOn(`button[aria-label="${liveTile}"]`)
    await session.until('the channel rows', `document.querySelector('.lv-rows .lv-ch')`)
    await session.clickOn('button[aria-label="Search Live TV"]')
    const field = 'input[aria-label="Search Live TV"]'
    await session.until('the search field', `document.querySelector('${field}')`)
    if (!(await session.run(`return document.activeElement === document.querySelector('${field}')`)))
      await session.click(field)
    const keystrokes = []
    const keySplits = []
    const keys = ['9', '9', '9', '9', 'Backspace', 'Backspace', 'Backspace', 'Backspace']
    // A split run types the keys twice: is a slow first keystroke the first search's, or every search's?
    for (const [i, key] of (split ? [...keys, ...keys] : keys).entries()) {
      await inPage(session, awaitSearchAnswer, split)
      await session.key(key)
      const answer = await inPage(session, searchAnswer)
      if (i < keys.length) keystrokes.push(answer)
      if (split) keySplits.push(await session.until('the keystroke drawn', 'window.__answerSplit'))
    }

    // Arrow-key moves in the channel list and a jump to its end.
    await session.clickOn('nav[aria-label="Channel groups"] [data-focus-id="grp:all"]')
    await session.run(`document.querySelector('.lv-rows .lv-ch').focus(); return null`)
    const moves = await inPage(session, arrowMoves)
    if (moves.error) throw new Error(moves.error)
    const idle = split && (await inPage(session, idleFrames))
    const moveSplit = split && (await inPage(session, arrowMoveSplit)) // on from where the moves ended
    if (moveSplit.error) throw new Error(moveSplit.error)
    const end = await inPage(session, jumpToEnd, lastChannel)
    const cache = split && (await inPage(session, cacheRead))

    const starts = (xs) => {
      const timed = xs.map((x) => x.ms).filter((x) => !Number.isNaN(x))
      const all = xs.map((x) => (Number.isNaN(x.ms) ? 'not measured' : Math.round(x.ms))).join(', ')
      return `${timed.length ? ms(median(timed)) : 'none measured'} (${all})`
    }
    const installs = (xs) => xs.map((x) => Math.round(x.installedAt)).join(', ')
    const lines = [
      `WebKitGTK ${webkitVersion()} (MiniBrowser, Xvfb, 1280 x 720)`,
      `library: ${LIBRARY.live} channels, ${LIBRARY.movie} films, ${LIBRARY.series} series; ${runs} runs (medians)`,
      `adding the playlist to a full Home: ${addSeconds.toFixed(1)} s`,
      `interactive Home from the page's start: cold ${starts(cold)}, cached ${starts(cached)}`,
      `the cache's deletion before a cold start took ${deletionWaits.map((x) => (x / 1000).toFixed(1)).join(', ')} s`,
      `the Home watcher went in at ms after the page's start: cold ${installs(cold)}, cached ${installs(cached)}`,
      `search keystroke to the next frame with the new rows: ${keystrokes.map((x) => Math.round(x)).join(', ')} ms (median ${ms(median(keystrokes))})`,
      `arrow-key move: handler ${ms(median(moves.handler))} (p95 ${ms(p95(moves.handler))}), key to the next frame ${ms(median(moves.toFrame))} (p95 ${ms(p95(moves.toFrame))})`,
      `jump to the end of the channel list: ${ms(end.ms)}, last channel ${end.reached ? 'shown' : 'NOT shown'}, ${end.rows} rows rendered`,
      'memory: not measured (WebKitGTK has no heap API for the page or WebDriver)',
    ]
    if (split) {
      const med = (xs) => median(xs).toFixed(1)
      lines.push(
        `performance.now() resolution ${idle.resolution} ms; idle frames: interval median ${med(idle.intervals)} ms (${Math.min(...idle.intervals).toFixed(1)} to ${Math.max(...idle.intervals).toFixed(1)}), rendering after the callback ${med(idle.render)} ms`,
        `keystrokes (the keys typed twice), ms from keydown to the rows' change / the next frame / its rendering done: ${keySplits.map((k) => `${Math.round(k.changed)}/${Math.round(k.frame)}/${Math.round(k.drawn)} (busy ${Math.round(k.busy.ms)}, longest task ${Math.round(k.busy.longest)})`).join(', ')}`,
        ...[...cold.map((x) => ['cold', x]), ...cached.map((x) => ['cached', x])].map(
          ([kind, x]) =>
            `${kind} start, ms: document received / DOMContentLoaded / load ${x.steps
              ?.slice(0, 3)
              .map(Math.round)
              .join(' / ')}, watcher in ${Math.round(x.installedAt)}, tiles whole (Live TV / Movies / Series) ${x.steps
              ?.slice(3)
              .map(Math.round)
              .join(' / ')}, interactive ${Math.round(x.ms)}`,
        ),
        `the playlist cache read whole from the page: open ${Math.round(cache.open)} ms, ${Object.entries(cache.stores)
          .map(([name, x]) => `${name} ${Math.round(x.ms)} ms (${x.records} records)`)
          .join(', ')}`,
        `key move split, medians (p95): handler ${med(moveSplit.handler)} (${p95(moveSplit.handler).toFixed(1)}), forced style and layout ${med(moveSplit.layout)} (${p95(moveSplit.layout).toFixed(1)}), to the next frame ${med(moveSplit.toFrame)} (${p95(moveSplit.toFrame).toFixed(1)}), its rendering ${med(moveSplit.render)} (${p95(moveSplit.render).toFixed(1)})`,
      )
    }
    process.stdout.write(lines.join('\n') + '\n')
  } finally {
    for (const stop of stops) await stop()
  }
}

await main()
