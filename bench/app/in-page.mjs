// What both application benchmarks (run.mjs in Chromium, webkit.mjs in WebKitGTK) measure, and how: the library,
// the figures' summaries, and the functions run inside the page. Every time is taken in the page itself
// (`performance.now()`), never by the driver: its round trips and polling would be what is measured.

export const LIBRARY = { live: 100000, movie: 50000, series: 10000 }
export const liveTile = `Live TV, ${LIBRARY.live.toLocaleString('en-GB')} channels`
export const homeLabels = [
  liveTile,
  `Movies, ${LIBRARY.movie.toLocaleString('en-GB')} titles`,
  `Series, ${LIBRARY.series.toLocaleString('en-GB')} shows`,
]
// The focus id of the list's last channel (the generated panel numbers its channels from 101).
export const lastChannel = `l${101 + LIBRARY.live - 1}`
// The path of the fake provider's generated panel of that size.
export const panelPath = `/tv/${LIBRARY.live}x${LIBRARY.movie}x${LIBRARY.series}`

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
export const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))]
export const ms = (x) => `${x.toFixed(1)} ms`

// ---- Run inside the page (each is self-contained: it is handed to the browser as its source text) ----

// Notes in `__homeReadyAt` the time (from the page's time origin) of the first frame after Home shows the whole
// library. Gives when it was installed and whether Home showed the library already then (a start it cannot time).
// `__homeSteps` keeps when each tile first showed its whole part.
export function watchHome(labels) {
  const steps = (window.__homeSteps = {})
  const shown = () => {
    for (const l of labels)
      if (steps[l] === undefined && document.querySelector(`button[aria-label="${l}"]`)) steps[l] = performance.now()
    return labels.every((l) => steps[l] !== undefined)
  }
  const installed = { at: performance.now(), shown: shown() }
  const seen = new MutationObserver(() => {
    if (!shown()) return
    seen.disconnect()
    requestAnimationFrame(() => setTimeout(() => (window.__homeReadyAt = performance.now())))
  })
  seen.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['aria-label'] })
  return installed
}

// Deletes the playlist cache; gives "success", or "blocked" while a page holds it open (Chromium deletes it once
// the page is left, WebKitGTK drops the request with the page). With `waitMs`, a blocked deletion is waited for.
export function forgetLibrary(waitMs = 0) {
  return new Promise((resolve) => {
    const r = indexedDB.deleteDatabase('velvetcast')
    r.onsuccess = r.onerror = (e) => resolve(e.type)
    r.onblocked = (e) => setTimeout(() => resolve(e.type), waitMs)
  })
}

// Before a key is pressed in the search field: `__answer` resolves to the milliseconds from the key's keydown to the
// frame after the channel rows (or the empty state) changed. With `tasks`, a chain of messages from the keydown on
// notes how long the page's thread was busy until the rows changed (the gaps of over 3 ms between two messages, each
// a task of the page's) and its longest task.
export function awaitSearchAnswer(tasks = false) {
  window.__answerSplit = undefined
  window.__answer = new Promise((resolve) => {
    // The rows shown (or the empty state): a change elsewhere on the page (the field, the count in the top bar, the
    // clock) is not the answer.
    const shown = () =>
      document.querySelector('.lv > .empty')
        ? 'empty'
        : Array.from(document.querySelectorAll('.lv-rows .lv-ch'), (r) => r.getAttribute('data-focus-id')).join()
    const before = shown()
    const list = document.querySelector('main') ?? document.body
    let t0 = 0
    let changed = 0
    const busy = { ms: 0, longest: 0 }
    const chain = () => {
      const c = new MessageChannel()
      let last = performance.now()
      c.port1.onmessage = () => {
        const now = performance.now()
        if (now - last > 3) busy.ms += now - last
        busy.longest = Math.max(busy.longest, now - last)
        last = now
        if (!changed) c.port2.postMessage(0)
      }
      c.port2.postMessage(0)
    }
    const start = () => {
      t0 = performance.now()
      if (tasks) chain()
    }
    window.addEventListener('keydown', start, { capture: true, once: true })
    const seen = new MutationObserver(() => {
      if (!t0 || shown() === before) return
      seen.disconnect()
      // Where the time went: to the rows' change (the page's script), to the next frame, and that frame's
      // rendering (a message posted in the frame's callback arrives once its style, layout and paint are done).
      changed = performance.now() - t0
      requestAnimationFrame(() => {
        const frame = performance.now() - t0
        resolve(frame)
        const c = new MessageChannel()
        c.port1.onmessage = () => (window.__answerSplit = { changed, frame, drawn: performance.now() - t0, busy })
        c.port2.postMessage(0)
      })
    })
    seen.observe(list, { childList: true, subtree: true, characterData: true })
  })
}

// The answer awaited by `awaitSearchAnswer`, NaN after 10 s without one.
export function searchAnswer() {
  return Promise.race([window.__answer, new Promise((r) => setTimeout(() => r(NaN), 10000))])
}

// 200 arrow-key moves down from the focused channel row: the key's handler, and the key to the next frame.
export async function arrowMoves() {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()))
  const handler = []
  const toFrame = []
  for (let i = 0; i < 200; i++) {
    const before = document.activeElement
    const t0 = performance.now()
    before.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true }))
    handler.push(performance.now() - t0)
    await frame()
    toFrame.push(performance.now() - t0)
    if (document.activeElement === before) return { error: `the focus stayed on row ${i}` }
  }
  return { handler, toFrame }
}

// Scrolls the channel list to its end, a frame at a time, until the channel `last` is drawn.
export async function jumpToEnd(last) {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()))
  const t0 = performance.now()
  for (let i = 0; i < 400 && !document.querySelector(`[data-focus-id="ch:${last}"]`); i++) {
    const rows = document.querySelector('.lv-rows')
    let scroller = rows
    while (scroller && scroller.scrollHeight <= scroller.clientHeight + 1) scroller = scroller.parentElement
    ;(scroller ?? document.scrollingElement).scrollTop = 1e9
    await frame()
  }
  return {
    ms: performance.now() - t0,
    reached: Boolean(document.querySelector(`[data-focus-id="ch:${last}"]`)),
    rows: document.querySelectorAll('.lv-rows .lv-ch').length,
  }
}

// ---- Where the time goes (time stamps in the page; the figures of such a run are not the ones to keep) ----

// The page's clock and frames when nothing happens: the resolution of `performance.now()`, and the intervals of 60
// animation frames with the time from each frame's callback to the end of its rendering (a message posted in the
// callback arrives once the frame's style, layout and paint are done).
export async function idleFrames() {
  let step = 0
  for (const a = performance.now(); !step; ) step = performance.now() - a
  const frame = () =>
    new Promise((r) =>
      requestAnimationFrame((t) => {
        const at = performance.now()
        const c = new MessageChannel()
        c.port1.onmessage = () => r({ t, render: performance.now() - at })
        c.port2.postMessage(0)
      }),
    )
  const intervals = []
  const render = []
  let last = (await frame()).t
  for (let i = 0; i < 60; i++) {
    const f = await frame()
    intervals.push(f.t - last)
    render.push(f.render)
    last = f.t
  }
  return { resolution: step, intervals, render }
}

// 100 arrow-key moves down from the focused channel row, each split into the key's handler, the style and layout it
// left (forced at once), the wait for the next frame's callback, and that frame's rendering after it.
export async function arrowMoveSplit() {
  const split = { handler: [], layout: [], toFrame: [], render: [] }
  for (let i = 0; i < 100; i++) {
    const before = document.activeElement
    const t0 = performance.now()
    before.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true }))
    const t1 = performance.now()
    void document.body.getBoundingClientRect().height
    void document.activeElement.getBoundingClientRect().top
    const t2 = performance.now()
    const [t3, t4] = await new Promise((r) =>
      requestAnimationFrame(() => {
        const at = performance.now()
        const c = new MessageChannel()
        c.port1.onmessage = () => r([at, performance.now()])
        c.port2.postMessage(0)
      }),
    )
    split.handler.push(t1 - t0)
    split.layout.push(t2 - t1)
    split.toFrame.push(t3 - t2)
    split.render.push(t4 - t3)
    if (document.activeElement === before) return { error: `the focus stayed on row ${i}` }
  }
  return split
}

// Reads every record of the playlist cache as the page's script sees it: per store, the milliseconds to open the
// cache and to read all its records, and how many there are.
export async function cacheRead() {
  const request = (r) => new Promise((resolve, reject) => ((r.onsuccess = () => resolve(r.result)), (r.onerror = reject)))
  const t0 = performance.now()
  const db = await request(indexedDB.open('velvetcast'))
  const out = { open: performance.now() - t0, stores: {} }
  for (const name of db.objectStoreNames) {
    const t1 = performance.now()
    const records = await request(db.transaction(name).objectStore(name).getAll())
    out.stores[name] = { ms: performance.now() - t1, records: records.length }
  }
  db.close()
  return out
}
