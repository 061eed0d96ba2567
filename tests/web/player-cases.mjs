// The player's browser cases, for any driver: Chromium through playwright-core (player.mjs) and WebKitGTK through
// WebKitWebDriver (player-webkit.mjs). A driver gives:
//   open(query, via)  loads /demo/player.html?helper=...&<query> and waits for the page; through the helper `via`
//                     ({ origin, proxyPath }) when given, else the test's first helper
//   run(body)     runs an async function body in the page and gives its JSON result
//   key(name)     presses a key ("Escape", " ", "ArrowRight", ...) as the user would
//   click(sel)    clicks the first element matching a CSS selector
//   move(x, y)    moves the pointer to that point of the page, as the user moves the mouse
import assert from 'node:assert/strict'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function until(what, test, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs
  let last
  for (;;) {
    last = await test()
    if (last) return last
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(200)
  }
}

const video = 'const v = document.querySelector("video") ?? { currentTime: 0, paused: true, buffered: { length: 0 } };'

export async function playsPast(d, seconds, timeoutMs = 25000) {
  let last = null
  try {
    await until(
      `playback past ${seconds} s`,
      async () => {
        last = await d.run(
          `${video} return { t: v.currentTime, msg: document.querySelector('.player-msg.error')?.textContent ?? null }`,
        )
        if (last.msg) throw new Error(`player says: ${last.msg}`)
        return last.t > seconds
      },
      timeoutMs,
    )
  } catch (e) {
    const logs = await d.run('return window.playerTest.logs.slice(-15)').catch(() => [])
    const state = await d
      .run(
        `${video} const b = v.buffered; return { ready: v.readyState, paused: v.paused, error: v.error?.code ?? null, buffered: [...Array(b.length).keys()].map((i) => [b.start(i), b.end(i)]) }`,
      )
      .catch(() => null)
    throw new Error(
      `${e.message} (last ${JSON.stringify(last)}; element ${JSON.stringify(state)}; log ${JSON.stringify(logs)})`,
    )
  }
}

/**
 * Opens a stream and waits for it to play past `seconds`; counts the seeks that the engine made again because the
 * browser left them unfinished (WebKitGTK now and then does at the start).
 */
async function openAndPlay(d, query, seconds, ctx) {
  await d.open(query)
  await playsPast(d, seconds)
  const again = await d.run(
    `return window.playerTest.logs.filter((l) => l.includes('has not finished, seeking again')).length`,
  )
  ctx.seeksAgain = (ctx.seeksAgain ?? 0) + again
}

export async function message(d, want, timeoutMs = 20000) {
  let last = null
  try {
    return await until(
      want ? `the message ${JSON.stringify(want)}` : 'a message',
      async () => {
        last = await d.run(`return document.querySelector('.player-msg.error')?.textContent ?? null`)
        return want ? last === want && last : last
      },
      timeoutMs,
    )
  } catch (e) {
    throw new Error(`${e.message}; the player says ${JSON.stringify(last)}`)
  }
}

export const missingText = (status) =>
  `Your provider doesn't have this video available right now (error ${status}). Try another version of it, or try again later.`
export const unsupported = 'This video format is not supported here.'

/** The playback cases every browser runs. `codecs` says what the browser decodes ("hevc": HEVC plays). */
export async function playbackCases(d, ctx) {
  const { provider, step, hevc, ac3, pip = true } = ctx
  const enc = encodeURIComponent

  // HLS VOD through hls.js.
  await openAndPlay(d, `url=${enc(`${provider}/vod/index.m3u8`)}&title=HLS`, 3, ctx)
  step('HLS VOD plays past 3 s')

  // A live MPEG-TS channel through mpegts.js.
  await openAndPlay(d, `url=${enc(`${provider}/live/u/p/1.ts`)}&live=1&title=Live`, 3, ctx)
  step('live MPEG-TS plays past 3 s')

  // An MP4 film and an MKV film through the conversion route.
  await openAndPlay(d, `url=${enc(`${provider}/movie/film.mp4`)}&title=MP4`, 3, ctx)
  step('MP4 film plays past 3 s')

  await openAndPlay(d, `url=${enc(`${provider}/movie/film.mkv`)}&title=MKV&startAt=6`, 6.2, ctx)
  const first = await d.run(
    `${video} return { t: v.currentTime, reqs: window.playerTest.requests.filter((r) => r.includes('/remux/')) }`,
  )
  assert.ok(first.reqs.length >= 1)
  assert.match(first.reqs[0], /&t=6\.00&a=0$/)
  step('MKV film resumed at 6 s plays from 6 s on')

  // Seeking inside buffered data sends no request.
  await until('data buffered ahead', () =>
    d.run(`${video} const b = v.buffered; return b.length > 0 && b.end(b.length - 1) > v.currentTime + 4`),
  )
  const before = await d.run(`return window.playerTest.requests.length`)
  await d.run(`${video} v.currentTime = v.currentTime + 2; return true`)
  await sleep(800)
  assert.equal(await d.run(`return window.playerTest.requests.length`), before)
  step('seeking inside buffered data sends no request')

  // The menu offers both audio tracks and the subtitle; switching audio restarts with &a=1 and plays on.
  await d.click('button[aria-label="Playback settings"]')
  const menu = await until('the menu', () =>
    d.run(
      `const m = document.querySelector('.player-menu'); return m && [...m.querySelectorAll('.menu-group')].map((g) => g.textContent)`,
    ),
  )
  assert.ok(
    menu.some((g) => g.startsWith('Audio') && g.includes('English') && g.includes('German · 5.1')),
    menu.join(' | '),
  )
  assert.ok(
    menu.some((g) => g.startsWith('Subtitles') && g.includes('English')),
    menu.join(' | '),
  )
  await d.run(`[...document.querySelectorAll('.menu-group[aria-label="Audio"] .pill')][1].click(); return true`)
  await until('a request for the second audio track', () =>
    d.run(`return window.playerTest.requests.some((r) => r.includes('/remux/') && /&a=1(&|$)/.test(r))`),
  )
  const t0 = await d.run(`${video} return v.currentTime`)
  await playsPast(d, t0 + 1.5)
  step('switching audio restarts the conversion with the second track and plays on')
  if (ac3) {
    // the browser takes every audio codec of the table: no "&snd=" narrows what the converter may send
    const reqs = await d.run(`return window.playerTest.requests.filter((r) => r.includes('/remux/'))`)
    assert.ok(!reqs.some((r) => r.includes('&snd=')), reqs.join(' '))
    // so the German 5.1 AC-3 track comes as it is: the media source is made anew for it, and the film plays on
    // with it (a sound the webview could not decode would end playing with an element error)
    await until('the source rebuilt for AC-3', () =>
      d.run(`return window.playerTest.logs.some((l) => /audio codecs change to avc1[.][0-9a-f]+,ac-3,/.test(l))`),
    )
    const t1 = await d.run(`${video} return v.currentTime`)
    await playsPast(d, t1 + 2)
    const sound = await d.run(`${video} return { tracks: v.audioTracks?.length ?? null, error: v.error?.code ?? null }`)
    assert.deepEqual(sound, { tracks: 1, error: null })
    step('every audio codec accepted: no "&snd="; the 5.1 AC-3 track comes unconverted and plays')
  }
  const pipButton = await d.run(`return !!document.querySelector('button[aria-label="Picture in picture"]')`)
  assert.equal(pipButton, pip)
  step(pip ? 'a picture-in-picture button' : 'no picture-in-picture API: no button')

  // Subtitles: the cue shows at its time.
  await d.run(`[...document.querySelectorAll('.menu-group[aria-label="Subtitles"] .pill')][1].click(); return true`)
  await until('a request with the subtitle', () =>
    d.run(`return window.playerTest.requests.some((r) => r.includes('/remux/') && /&s=0(&|$)/.test(r))`),
  )
  await d.run(`${video} v.currentTime = 8.5; return true`)
  const cue = await until(
    'the subtitle cue',
    () =>
      d.run(
        `${video} for (const t of v.textTracks) { if (t.mode === 'showing' && t.activeCues && t.activeCues.length) return [...t.activeCues].map((c) => c.text).join('|') } return null`,
      ),
    20000,
  )
  assert.equal(cue, 'Second cue')
  step('subtitles chosen: the cue shows at its time')

  // Failures in their own words.
  await d.open(`url=${enc(`${provider}/movie/gone.mp4`)}&title=Gone`)
  await message(d, missingText(404))
  await d.open(`url=${enc(`${provider}/movie/film.mp4?status=403`)}&title=Refused`)
  await message(d, missingText(403))
  step('a 404 and a 403 film show their sentences')

  // HEVC.
  await d.open(`url=${enc(`${provider}/movie/hevc.mkv`)}&title=HEVC`)
  if (hevc) {
    await playsPast(d, 3)
    step('HEVC film with B-frames plays')
  } else {
    await message(d, unsupported)
    step('HEVC film: the unsupported-format sentence')
  }
}

/**
 * Films whose sound runs 3 s past their picture (the container's duration is the sound's) play to their end through
 * the conversion route of the `aside` helpers (startAsideHelpers): ffmpeg's, the in-process converter's and, with
 * `pieces`, the converter's in 30-second pieces (a page without the standard MediaSource). No message, no second
 * request, no direct playback from the start, and the progress only moves on.
 */
export async function filmEndCase(d, { provider, step, aside, pieces }) {
  const routes = [
    ['ffmpeg', aside.remux, ''],
    ['converter', aside.convert, ''],
  ]
  if (pieces) routes.push(['converter in pieces', aside.convert, '&managed=1'])
  for (const [route, via, extra] of routes) {
    for (const ext of ['mkv', 'mp4']) {
      await d.open(`url=${encodeURIComponent(`${provider}/movie/longer-sound.${ext}`)}&title=End${extra}`, via)
      await playsPast(d, 1)
      const end = await until(
        `the end of the ${ext} film (${route})`,
        () =>
          d.run(
            `${video} const msg = document.querySelector('.player-msg.error')?.textContent ?? null
             return (v.ended || msg) && { ended: v.ended, msg, t: v.currentTime, error: v.error?.code ?? null,
               blob: v.src.startsWith('blob:'), progress: window.playerTest.progress,
               remux: window.playerTest.requests.filter((r) => r.includes('/remux/')),
               logs: window.playerTest.logs.filter((l) => /ended early|stream ended|playing directly/.test(l)) }`,
          ),
        30000,
      )
      const what = `${ext} (${route}): ${JSON.stringify(end)}`
      assert.deepEqual([end.ended, end.msg, end.error, end.blob, end.logs], [true, null, null, true, []], what)
      assert.ok(end.t > 10.5, what)
      assert.equal(end.remux.length, 1, what)
      if (extra) assert.match(end.remux[0], /&d=30$/, what)
      const positions = end.progress.map(([p]) => p)
      assert.ok(positions.at(-1) >= 10, what)
      assert.deepEqual(
        positions,
        positions.toSorted((a, b) => a - b),
        what,
      )
      assert.ok(
        end.progress.every(([, duration]) => duration > 10.5),
        what,
      )
      step(
        `${ext} film whose sound outlasts its picture plays to its end (${route}), its progress at ${positions.at(-1).toFixed(1)} s`,
      )
    }
  }
}

/**
 * A live channel whose logo address is dead shows its title in the player's top bar; a logo that loads shows. Through
 * an `aside` helper (startAsideHelpers).
 */
export async function logoCase(d, { provider, step, aside }) {
  const channel = `url=${encodeURIComponent(`${provider}/live/u/p/1.ts`)}&live=1&title=${encodeURIComponent('News 24')}`
  const heading = `const h = document.querySelector('.player-heading')
    const img = h?.querySelector('.player-logo')
    return { title: h?.querySelector('.player-title')?.textContent ?? null, logo: img ? img.complete && img.naturalWidth > 0 : null }`
  await d.open(`${channel}&art=${encodeURIComponent(`${provider}/logos/gone.png`)}`, aside.remux)
  await playsPast(d, 1)
  await until('the title in place of the dead logo', async () => (await d.run(heading)).title)
  assert.deepEqual(await d.run(heading), { title: 'News 24', logo: null })
  const logo = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20"/></svg>'
  await d.open(`${channel}&art=${encodeURIComponent(`data:image/svg+xml,${encodeURIComponent(logo)}`)}`, aside.remux)
  await playsPast(d, 1)
  await until('the logo', async () => (await d.run(heading)).logo)
  assert.deepEqual(await d.run(heading), { title: null, logo: true })
  step('a dead channel logo gives way to the channel title in the player; a logo that loads shows')
}

/** A live TS channel that the provider cuts reconnects and plays again. */
export async function reconnectCase(d, { provider, step }) {
  // about 110 kB a second of stream, sent at 250 kB/s and cut after 800 kB: a few seconds of playing per connection
  await d.open(`url=${encodeURIComponent(`${provider}/live/u/p/1.ts?rate=250000&close_after=800000`)}&live=1&title=Cut`)
  await playsPast(d, 1)
  await until(
    'the reconnect line',
    () => d.run(`return window.playerTest.logs.some((l) => l.includes('reconnecting (1/3)'))`),
    30000,
  )
  await sleep(1500)
  const at = await d.run(`${video} return v.currentTime`)
  await playsPast(d, at + 1, 20000)
  step('a cut live stream reconnects "(1/3)" and plays again')
}

/** Online subtitles through the page's stand-in binder: search, pick a hit, the cue shows. */
export async function onlineCase(d, { provider, step }) {
  await d.open(`url=${encodeURIComponent(`${provider}/movie/film.mp4`)}&title=Online&online=1`)
  await playsPast(d, 1.5)
  await d.click('button[aria-label="Playback settings"]')
  await until('the online group', () =>
    d.run(`return !!document.querySelector('.menu-group[aria-label="Find subtitles online"] .pill')`),
  )
  await d.run(`document.querySelector('.menu-group[aria-label="Find subtitles online"] .pill').click(); return true`)
  const hit = await until('a hit', () => d.run(`return document.querySelector('.menu-hit')?.textContent ?? null`))
  assert.match(hit, /Stand-in.*1,234 downloads · machine translated/, hit)
  await d.run(`document.querySelector('.menu-hit').click(); return true`)
  const cue = await until('the online cue', () =>
    d.run(
      `${video} for (const t of v.textTracks) { if (t.mode === 'showing' && t.activeCues && t.activeCues.length) return t.activeCues[0].text } return null`,
    ),
  )
  assert.equal(cue, 'Online line')
  const subs = await d.run(
    `return [...document.querySelectorAll('.menu-group[aria-label="Subtitles"] .pill')].map((p) => p.textContent + (p.classList.contains('active') ? '*' : ''))`,
  )
  assert.deepEqual(subs, ['Off', 'English · online*'])
  step('an online subtitle found through the binder shows its cue')
}

/** Keys, the sleep timer, closing. */
export async function keyCases(d, { provider, step }) {
  await d.open(`url=${encodeURIComponent(`${provider}/movie/film.mp4`)}&title=Keys`)
  await playsPast(d, 1)
  await d.key(' ')
  await until('paused by space', () => d.run(`${video} return v.paused`))
  await d.key(' ')
  await until('playing again', () => d.run(`${video} return !v.paused`))
  // the controls hide after 3 s of playing; then ArrowRight seeks 10 s on
  await until(
    'the controls hidden',
    () => d.run(`return document.querySelector('.player').classList.contains('idle')`),
    8000,
  )
  const t = await d.run(`${video} return v.currentTime`)
  await d.key('ArrowRight')
  await until('a 10 s seek', () => d.run(`${video} return v.currentTime >= ${t + 8}`), 8000)
  // hidden controls: ArrowDown lowers the volume and says so
  await until(
    'the controls hidden again',
    () => d.run(`return document.querySelector('.player').classList.contains('idle')`),
    8000,
  )
  await d.key('ArrowDown')
  assert.equal(
    await until('the volume message', () => d.run(`return document.querySelector('.player-osd')?.textContent`)),
    'Volume 90%',
  )
  step('space pauses and plays, ArrowRight seeks 10 s with the controls hidden, ArrowDown lowers the volume')

  // The pointer: a move shows the controls; a pointer that stays where it is lets them hide again and keep hidden,
  // although the bars slide away under it (the browser then reports a move without movement).
  const idle = () => d.run(`return document.querySelector('.player').classList.contains('idle')`)
  await until('the controls hidden before the pointer moves', idle, 8000)
  await d.move(400, 300)
  await d.move(420, 310)
  await until('the controls shown by the pointer', async () => !(await idle()), 3000)
  await until('the controls hidden under a still pointer', idle, 8000)
  for (let i = 0; i < 10; i++) {
    assert.equal(await idle(), true, 'the controls came back under a still pointer')
    await sleep(200)
  }
  await d.move(300, 200)
  await until('the controls shown by the pointer again', async () => !(await idle()), 3000)
  step('a pointer move shows the controls; they hide under a still pointer and stay hidden')

  // The sleep timer.
  await d.click('button[aria-label="Playback settings"]')
  await until('the menu', () => d.run(`return !!document.querySelector('.player-menu')`))
  await d.run(
    `[...document.querySelectorAll('.player-menu .pill')].find((p) => p.textContent === '30 min').click(); return true`,
  )
  const sleepGroup = await until('the sleep timer set', () =>
    d.run(
      `const g = [...document.querySelectorAll('.menu-group')].find((x) => x.getAttribute('aria-label')?.startsWith('Sleep timer')); return g && g.getAttribute('aria-label') !== 'Sleep timer' && { title: g.getAttribute('aria-label'), active: g.querySelector('.pill.active')?.textContent }`,
    ),
  )
  assert.deepEqual(sleepGroup, { title: 'Sleep timer · 30 min left', active: '30 min' })
  assert.equal(await d.run(`return document.querySelector('.player-osd')?.textContent`), 'Pauses in 30 min')
  // Escape closes the menu first, then the player
  await d.key('Escape')
  await until('the menu closed', () => d.run(`return !document.querySelector('.player-menu')`))
  assert.equal(await d.run(`return window.playerTest.closed`), 0)
  await d.key('Escape')
  await until('the player closed', () =>
    d.run(`return window.playerTest.closed === 1 && !document.querySelector('video')`),
  )
  step('the sleep timer shows "30 min left"; Escape closes the menu, then the player')

  await d.open(`url=${encodeURIComponent(`${provider}/movie/film.mp4`)}&title=Back`)
  await playsPast(d, 0.5)
  await d.key('Backspace')
  await until('the player closed by the back key', () => d.run(`return window.playerTest.closed === 1`))
  step('the back key closes the player')
}

/** The windowed list: 20,000 rows, arrow keys walk through it with a bounded document. */
export async function listCase(d, { step }) {
  await d.open('rows=20000')
  await until('the list', () => d.run(`return document.querySelectorAll('.test-list li').length > 0`))
  await d.run(`document.querySelector('.test-list button').focus(); return true`)
  let most = 0
  // One key at a time, each once the one before has moved the focus, as a person presses them (the time of a key
  // move is measured by bench/playback, not here).
  const focusedRow = () => d.run(`return Number(document.activeElement?.getAttribute('data-row'))`)
  for (let i = 0; i < 400; i++) {
    await d.key('ArrowDown')
    await until(`row ${i + 1} focused`, async () => (await focusedRow()) === i + 1)
    if (i % 20 === 19) most = Math.max(most, await d.run(`return document.querySelectorAll('.test-list li').length`))
  }
  assert.equal(await focusedRow(), 400)
  // at most a window on either side of the screen: 2 x 120 rows and the rows of one screen
  assert.ok(most <= 260, `${most} rows in the document`)
  // a jump to the end keeps it bounded too
  await d.run(`window.scrollTo(0, document.body.scrollHeight); return true`)
  await sleep(300)
  await d.run(`window.scrollTo(0, document.body.scrollHeight); return true`)
  await sleep(300)
  const atEnd = await d.run(
    `return { n: document.querySelectorAll('.test-list li').length, last: document.querySelector('.test-list li:last-child button')?.getAttribute('data-row') }`,
  )
  assert.ok(atEnd.n <= 260, `${atEnd.n} rows at the end`)
  assert.equal(atEnd.last, '19999')
  step(
    `20,000-row list: arrow keys walked 400 rows with at most ${most} rows in the document; the end renders ${atEnd.n}`,
  )
}
