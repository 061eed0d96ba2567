// The journey by arrow keys, Enter and the back key alone (typing into a focused field aside), in any browser: the
// steps, the texts and the places the screens show them, and the walk of the keys. No clicks and no focus() calls:
// every control the journey uses is reached the way a remote reaches it. The account service shows a notice all
// along, so the keys also walk past the notice bar. Run in Chromium (keyboard.test.mjs) and WebKitGTK
// (keyboard-webkit.test.mjs), each through a `browser`:
//   run(body)       runs the body of an async function in the page; gives its value
//   press(key)      presses a key ("ArrowUp", "Enter", "Escape", "Control+A")
//   type(text)      types the text into the focused element
//   confirm(key)    presses the key, which opens the browser's confirmation; accepts it and gives its message
import assert from 'node:assert/strict'
import { notice, screen } from '../account/screens.mjs'
import { readLog, waitFor } from './support.mjs'

// ---- In the page: what the journey names, and the focus ----
// `pageSide`'s source is sent with every call: it closes over nothing.

// A target: the elements matching `css` whose name (aria-label, a field's label, or else the text) is `name`, whose
// text holds `has` (any case), inside an element matching `inside.css` whose text holds `inside.has`; the first shown
// one (or the `last`), else the first in the document.
function pageSide() {
  const shown = (el) => {
    const r = el.getBoundingClientRect()
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden'
  }
  const nameOf = (el) => el.getAttribute('aria-label') || el.labels?.[0]?.textContent.trim() || el.textContent.trim()
  const holds = (el, text) => text === undefined || el.textContent.toLowerCase().includes(text.toLowerCase())
  const all = (t) =>
    [...document.querySelectorAll(t.css)].filter(
      (el) =>
        (t.name === undefined || nameOf(el) === t.name) &&
        holds(el, t.has) &&
        (t.inside === undefined ||
          [...document.querySelectorAll(t.inside.css)].some((c) => c.contains(el) && holds(c, t.inside.has))),
    )
  const find = (t) => {
    const els = all(t)
    const pool = els.some(shown) ? els.filter(shown) : els
    return t.last ? pool.at(-1) : pool[0]
  }
  const focused = () => {
    const el = document.activeElement
    return el && el !== document.body ? el : null
  }
  // The focused element: a stable number (kept on the element), a label for the trail and its centre.
  const focusState = () => {
    const el = focused()
    if (!el) return { id: 'none', label: '(nothing)' }
    el.__keyWalk ??= window.__keyWalks = (window.__keyWalks ?? 0) + 1
    const r = el.getBoundingClientRect()
    const label =
      el.getAttribute('aria-label') ||
      el.getAttribute('data-focus-id') ||
      el.textContent.trim().slice(0, 40) ||
      el.tagName.toLowerCase()
    return { id: String(el.__keyWalk), label, x: r.left + r.width / 2, y: r.top + r.height / 2 }
  }
  return { shown, nameOf, all, find, focused, focusState }
}

const js = JSON.stringify

// Runs `fn(page, arg)` in the page, `page` being what pageSide gives.
const inPage = (browser, fn, arg) => browser.run(`return (${fn})((${pageSide})(), ${js(arg ?? null)})`)

// Waits until `fn(page, arg)` in the page is truthy; gives its value.
const until = (browser, what, fn, arg, timeoutMs = 30000) => waitFor(what, () => inPage(browser, fn, arg), timeoutMs)

const describe = (t) =>
  `${t.css}${t.name !== undefined ? ` named "${t.name}"` : ''}${t.has !== undefined ? ` with "${t.has}"` : ''}` +
  `${t.inside ? ` in ${describe(t.inside)}` : ''}`

const present = (browser, target) => inPage(browser, (p, t) => !!p.find(t), target)
const visible = (browser, target) => inPage(browser, (p, t) => !!p.find(t) && p.shown(p.find(t)), target)
const count = (browser, target) => inPage(browser, (p, t) => p.all(t).length, target)
const waitShown = (browser, target, timeoutMs) =>
  until(browser, describe(target), (p, t) => !!p.find(t) && p.shown(p.find(t)), target, timeoutMs)
const focusedLabel = async (browser) => (await inPage(browser, (p) => p.focusState())).label
// True when the focused element is inside `css`.
const focusIn = (browser, css) => inPage(browser, (p, c) => !!p.focused()?.closest(c), css)

// One move of keyTo, chosen in the page: done when the target has the focus, else the key a user heading for what
// they see presses: towards it on the axis where it lies furthest, then on the other axis, and away from it only where
// both lead nowhere (a key tried once from an element, in `tried`, is not tried again from there).
function nextKey(p, { target, tried }) {
  const el = p.find(target)
  if (!el) return { missing: true }
  const at = p.focusState()
  if (el === p.focused()) return { done: true }
  if (at.id === 'none') return { at, key: 'ArrowDown' }
  const r = el.getBoundingClientRect()
  const dx = r.left + r.width / 2 - at.x
  const dy = r.top + r.height / 2 - at.y
  const horizontal = dx > 0 ? 'ArrowRight' : 'ArrowLeft'
  const vertical = dy > 0 ? 'ArrowDown' : 'ArrowUp'
  const order = Math.abs(dx) > Math.abs(dy) ? [horizontal, vertical] : [vertical, horizontal]
  const arrows = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']
  const key = [...order, ...arrows.filter((k) => !order.includes(k))].find((k) => !tried.includes(`${at.id} ${k}`))
  return { at, key }
}

// Whether the focused `target` is in sight: `ok`, or `why` not.
function inSight(p, target) {
  const el = p.find(target)
  if (!el || el !== p.focused()) return { why: 'the focus left it' }
  if (!el.matches(':focus-visible')) return { why: 'no focus ring' }
  const r = el.getBoundingClientRect()
  if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth)
    return { why: `outside the window: ${[r.left, r.top, r.right, r.bottom].map(Math.round)}` }
  const over = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
  if (!over || !(el.contains(over) || over.contains(el))) return { why: `under ${over?.outerHTML.slice(0, 80)}` }
  return { ok: true }
}

// Moves the focus to `target` with arrow keys; fails with the trail after `most` keys.
async function keyTo(browser, target, most = 40) {
  await until(browser, describe(target), (p, t) => !!p.find(t), target)
  const tried = []
  const trail = []
  for (let i = 0; ; i++) {
    const next = await inPage(browser, nextKey, { target, tried })
    if (next.done) break
    const where = `${trail.join(' → ')} → ${next.at?.label}`
    if (next.missing) assert.fail(`${describe(target)} is gone: ${where}`)
    if (i === most) assert.fail(`no way by keys to ${describe(target)}: ${where}`)
    if (!next.key) assert.fail(`no way by keys to ${describe(target)}: every key tried from ${where}`)
    tried.push(`${next.at.id} ${next.key}`)
    trail.push(`${next.at.label} ${next.key.replace('Arrow', '')}`)
    await browser.press(next.key)
  }
  // A user sees where the focus went: a focus ring, inside the window, under nothing else (a smooth scroll may still
  // be bringing it in).
  let sight
  for (const end = Date.now() + 2000; !(sight = await inPage(browser, inSight, target)).ok && Date.now() < end;)
    await new Promise((r) => setTimeout(r, 100))
  assert.ok(sight.ok, `${describe(target)}, reached by ${trail.join(' → ') || 'no key'}: ${sight.why}`)
}

// Reaches the target by keys and presses Enter on it.
async function enter(browser, target) {
  await keyTo(browser, target)
  await browser.press('Enter')
}

// Types into the field after reaching it by keys.
async function typeInto(browser, field, text) {
  await keyTo(browser, field)
  await browser.type(text)
}

// ---- What the screens show, and where ----

const form = 'form.auth-card'
const button = (name, within = '') => ({ css: `${within} button`.trim(), name })
const field = (name) => ({ css: `${form} input`, name })
const focusId = (id, within = '') => ({ css: `${within} [data-focus-id="${id}"]`.trim() })
const ui = {
  welcome: { css: screen.welcome },
  start: button(screen.start),
  addHeading: { css: `${form} h2`, name: screen.addPlaylist },
  tab: (name) => ({ css: `${form} [role="tab"]`, name }),
  field,
  add: button('Add playlist', form),
  wrongPassword: { css: `${form} .error`, name: 'Wrong username or password.' },
  home: { css: '.home' },
  notice: { css: screen.noticeBar, has: notice.message },
  noticeClose: button('Close', screen.noticeBar),
  topbar: screen.topbar,
  topbarButton: (name) => button(name, screen.topbar),
  yourAccount: screen.yourAccount,
  rail: (name) => button(name, 'nav[aria-label="Main"]'),
  liveTile: focusId('tile:live'),
  liveTv: { css: '.lv' },
  tile: (name) => ({ css: '.hm-card', name }),
  group: (id) => focusId(id, 'nav[aria-label="Channel groups"]'),
  rows: { css: 'ul[aria-label="Channels"] .lv-ch' },
  row: (has) => ({ css: '.lv-ch', has }),
  item: (id, within) => focusId(id, within),
  player: { css: '.player[role="dialog"]' },
  livePane: 'section.lv-detail',
  guide: { css: 'section.lv-detail .lv-guide' },
  replay: { css: 'section.lv-detail .lv-guide li.past button', name: 'Replay', last: true },
  detail: { css: '.detail-page' },
  detailTitle: (has) => ({ css: '.detail-page .detail-title', has }),
  detailButton: (name) => button(name, '.detail-page'),
  star: (channel, name) => button(name, `.lv-row:has([data-focus-id="${channel}"])`),
  search: { css: 'input[aria-label="Search channels"]' },
  playlists: { css: screen.playlist },
  playlistButton: (playlist, name) => ({ ...button(name), inside: { css: screen.playlist, has: playlist } }),
  inUse: (playlist) => ({ css: '.pill-tag', name: 'In use', inside: { css: screen.playlist, has: playlist } }),
  deleteHistory: { css: '.list-item', has: 'Delete watch history' },
  continueWatching: { css: '.hm-title', has: 'Continue watching' },
}
const sectionIds = {
  Home: 'home',
  'Live TV': 'live',
  Movies: 'movie',
  Series: 'series',
  Favorites: 'favorites',
  Settings: 'settings',
}

// A section of the side navigation, by keys; on Home (no side navigation on wide windows) through the Live TV tile.
async function section(browser, label) {
  if (!(await visible(browser, ui.rail(label)))) {
    await enter(browser, ui.liveTile)
    await waitShown(browser, ui.liveTv)
  }
  await enter(browser, ui.rail(label))
  await waitShown(browser, { css: `.main.section-${sectionIds[label]}` })
}

// Waits for the player to play something other than `before` past `seconds`; gives the title it shows.
async function playing(browser, before, seconds = 1) {
  const state = await until(
    browser,
    'a player playing',
    (p, { before, seconds }) => {
      const player = document.querySelectorAll('.player[role="dialog"]')
      if (player.length !== 1) return false
      const error = player[0].querySelector('.player-msg.error')
      if (error) return { error: error.textContent }
      const title = player[0].getAttribute('aria-label')?.replace(/^Playing /, '')
      const time = player[0].querySelector('video[data-started]')?.currentTime ?? 0
      return title && title !== before && time > seconds && { title }
    },
    { before, seconds },
    45000,
  )
  assert.equal(state.error, undefined)
  return state.title
}

// Waits for the focus on the element marked `id` (data-focus-id, its own or its nearest marked ancestor's), on the
// one named `label`, or on the `target`.
const focusBack = (browser, focus) =>
  until(
    browser,
    `the focus back on ${focus.id ?? focus.label ?? describe(focus.target)}`,
    (p, { id, label, target }) => {
      const el = p.focused()
      if (id !== undefined) return el?.closest('[data-focus-id]')?.getAttribute('data-focus-id') === id
      if (label !== undefined) return p.focusState().label === label
      return !!el && el === p.find(target)
    },
    focus,
  )

// Closes the player with the back key; the focus goes back to `focus` (see focusBack).
async function closePlayer(browser, focus) {
  await browser.press('Escape')
  await until(browser, 'the player closed', (p, t) => !p.find(t), ui.player)
  await focusBack(browser, focus)
}

// Enter on a row or poster: the first selects it, the second opens or plays it.
async function open(browser, target, shown) {
  await enter(browser, target)
  await new Promise((r) => setTimeout(r, 400))
  if (!(await present(browser, shown))) await browser.press('Enter')
  await waitShown(browser, shown)
}

// The back key closes the detail page; the focus goes back to the poster `id`.
async function closeDetail(browser, id) {
  await browser.press('Escape')
  await until(browser, 'the detail page closed', (p, t) => !p.find(t), ui.detail)
  await focusBack(browser, { id })
}

const scrollY = (browser) => inPage(browser, () => Math.round(window.scrollY))

// The focused poster of the grid (`id`, its place `index` among the drawn posters, -1 for none) and the page's scroll.
const gridState = (browser) =>
  inPage(browser, (p) => {
    const el = p.focused()
    const index = [...document.querySelectorAll('.pgrid .pcard')].indexOf(el)
    return { id: el?.getAttribute('data-focus-id'), index, y: Math.round(window.scrollY) }
  })

// Down the poster grid by keys from its first poster, until the focus is on a poster after the first `past` (or on
// the last row); gives the gridState there.
async function downTheGrid(browser, past) {
  await keyTo(browser, { css: '.pgrid .pcard' })
  let at = await gridState(browser)
  for (let i = 0; i < 80 && at.index <= past; i++) {
    await browser.press('ArrowDown')
    const next = await gridState(browser)
    assert.notEqual(next.index, -1, `the focus left the posters below ${at.id}`)
    if (next.index === at.index) break
    at = next
  }
  return at
}

// The journey's steps, each through `step(title, fn)` (see support.mjs `journey`). `home` holds the helper's app log;
// `providerOrigin` is the fake provider's.
export async function keyboardJourney(step, browser, { home, providerOrigin }) {
  const b = browser

  await step('Welcome: "Start watching", then an Xtream Codes login, first with a wrong password', async () => {
    await waitShown(b, ui.welcome)
    await enter(b, ui.start)
    await waitShown(b, ui.addHeading)
    await enter(b, ui.tab('Xtream Codes'))
    await typeInto(b, field('Name'), 'Harbour TV')
    await typeInto(b, field('Server address'), `${providerOrigin}/tv`)
    await typeInto(b, field('Username'), 'viewer')
    await typeInto(b, field('Password'), 'wrong')
    await enter(b, ui.add)
    await waitShown(b, ui.wrongPassword)
    await keyTo(b, field('Password'))
    await b.press('Control+A')
    await b.type('secret')
    await enter(b, ui.add)
    await waitShown(b, ui.home)
  })

  await step('the notice leaves the top bar to the keys', async () => {
    await waitShown(b, ui.notice, 20000)
    // On Movies, Settings and Home (Movies keeps the right part of the top bar fixed at the top of wide windows):
    // right from the back button (on Home: the Settings button) runs along the top bar to "Your account"; up from
    // the notice's Close is the top bar.
    for (const name of ['Movies', 'Settings', 'Home']) {
      await section(b, name)
      await keyTo(b, ui.topbarButton(name === 'Home' ? 'Settings' : 'Home'))
      const labels = []
      for (let i = 0; i < 4 && (await focusedLabel(b)) !== ui.yourAccount; i++) {
        await b.press('ArrowRight')
        labels.push(await focusedLabel(b))
        assert.equal(await focusIn(b, ui.topbar), true, labels.join(', '))
      }
      assert.equal(await focusedLabel(b), ui.yourAccount, `${name}: right from the start: ${labels.join(', ')}`)
      await keyTo(b, ui.noticeClose)
      await b.press('ArrowUp')
      assert.equal(await focusIn(b, ui.topbar), true, `${name}: up from the notice's Close: ${await focusedLabel(b)}`)
    }
  })

  await step('Home shows the counts; Live TV plays a channel, previous and next switch it', async () => {
    const liveTile = ui.tile('Live TV, 10 channels')
    await waitShown(b, liveTile)
    await waitShown(b, ui.tile('Movies, 5 titles'))
    await waitShown(b, ui.tile('Series, 2 shows'))
    await enter(b, liveTile)
    await enter(b, ui.group('grp:live:2'))
    await waitFor('the three French channels', async () => (await count(b, ui.rows)) === 3)
    await enter(b, ui.group('grp:all'))
    await waitFor('all channels', async () => (await count(b, ui.rows)) === 10)
    await open(b, ui.item('ch:l101'), ui.player)
    const firstTitle = await playing(b)
    await b.press('ArrowUp') // previous channel: wraps to the last
    const lastTitle = await playing(b, firstTitle)
    assert.equal(lastTitle, 'Familie')
    await b.press('ArrowDown')
    assert.equal(await playing(b, lastTitle), firstTitle)
    await closePlayer(b, { id: 'ch:l101' })
  })

  await step('a past programme plays as replay', async () => {
    // Right from the channel's row, past its star, into the detail pane (fixed lower down, at the right edge).
    for (let i = 0; i < 3 && !(await focusIn(b, ui.livePane)); i++) await b.press('ArrowRight')
    assert.equal(
      await inPage(b, (p, css) => document.querySelector(css)?.getAttribute('aria-label'), ui.livePane),
      'Harbour News details',
    )
    await enter(b, button('TV guide and replay', ui.livePane))
    await waitShown(b, ui.guide)
    await fetch(`${providerOrigin}/__log?clear=1`)
    await enter(b, ui.replay)
    await playing(b)
    const log = await (await fetch(`${providerOrigin}/__log`)).text()
    assert.match(log, /\/tv\/timeshift\/viewer\/secret\/60\/\d{4}-\d\d-\d\d:\d\d-00\/101\.ts/)
    await closePlayer(b, { label: 'Replay' })
    assert.equal(await focusIn(b, ui.guide.css), true)
  })

  await step("Movies: a film's detail page, played through /remux/, then the back key", async () => {
    // The page's scroll in Live TV does not carry over: scrolled down to the last channel, Movies opens at its top.
    await keyTo(b, ui.item('ch:l110'))
    await keyTo(b, ui.rail('Movies'))
    const down = await scrollY(b)
    assert.ok(down > 200, `Live TV scrolled the page down (${down} px)`)
    await b.press('Enter')
    await waitShown(b, { css: '.main.section-movie' })
    assert.equal(await scrollY(b), 0)
    await open(b, ui.item('it:m501'), ui.detail)
    await waitShown(b, ui.detailTitle('Night Train'))
    await enter(b, ui.detailButton('Play'))
    await playing(b)
    assert.match(readLog(home), /remux: \S*\/tv\/movie\/\S*\/501\.mkv from \d+ s/)
    await closePlayer(b, { label: 'Play' })
    assert.equal(await focusIn(b, ui.detail.css), true)
    await closeDetail(b, 'it:m501')
  })

  await step('a series plays an episode, then offers to resume it', async () => {
    await section(b, 'Series')
    await open(b, ui.item('it:s701'), ui.detail)
    await waitShown(b, ui.item('ep:70111', ui.detail.css))
    await enter(b, ui.detailButton('Play'))
    await playing(b, undefined, 6) // the player reports its position every 5 s
    // The Play button the focus was on now offers to resume the episode.
    await closePlayer(b, { label: 'Resume S1 E1' })
    await enter(b, ui.detailButton('Resume S1 E1'))
    await playing(b)
    await closePlayer(b, { label: 'Resume S1 E1' })
    await closeDetail(b, 'it:s701')
  })

  await step('favourites of a channel and a film, under Favorites', async () => {
    await section(b, 'Live TV')
    await enter(b, ui.star('ch:l102', 'Add to favorites'))
    await waitShown(b, ui.star('ch:l102', 'Remove from favorites'))
    await section(b, 'Movies')
    await open(b, ui.item('it:m502'), ui.detail)
    await enter(b, ui.detailButton('Favorite'))
    await waitShown(b, ui.detailButton('Favorited'))
    await closeDetail(b, 'it:m502')
    await section(b, 'Favorites')
    await waitShown(b, ui.item('ch:l102'), 20000)
    await open(b, ui.item('it:m502', '.row-section'), ui.detail)
    await until(b, 'the film on its detail page', (p, t) => /\S/.test(p.find(t)?.textContent ?? ''), ui.detailTitle(''))
    await closeDetail(b, 'it:m502')
  })

  await step('the search on Home finds a channel, which plays', async () => {
    await section(b, 'Home')
    await typeInto(b, ui.search, 'coast')
    await waitFor('the one channel named Coast', async () => (await count(b, ui.rows)) === 1)
    await open(b, ui.rows, ui.player)
    assert.match(await playing(b), /Coast 24/)
    await closePlayer(b, { id: 'ch:l102' })
  })

  await step('Settings: an M3U link added and played', async () => {
    await section(b, 'Settings')
    await enter(b, button('Add playlist'))
    await enter(b, ui.tab('M3U link'))
    await typeInto(b, field('Name'), 'World list')
    // 5,850 channels and 150 films: more films than a poster grid first draws
    await typeInto(b, field('Playlist link (M3U)'), `${providerOrigin}/tv/channels.m3u?n=6000`)
    await enter(b, ui.add)
    const tile = ui.tile('Live TV, 5,850 channels')
    await waitShown(b, tile, 60000)
    await enter(b, tile)
    await open(b, ui.row('HARBOUR HLS'), ui.player)
    await playing(b)
    await closePlayer(b, { target: ui.row('HARBOUR HLS') })
  })

  await step('Movies: a film far down the grid, opened and closed, gives back the grid where it was', async () => {
    await section(b, 'Movies')
    const at = await downTheGrid(b, 125)
    assert.ok(at.index > 125 && at.y > 2000, `down the grid to poster ${at.index}, the page at ${at.y} px`)
    for (const close of ['the back key', 'its Back button']) {
      await open(b, ui.item(at.id), ui.detail)
      assert.equal(await scrollY(b), 0, 'the detail page opens at its top')
      if (close === 'the back key') await b.press('Escape')
      else await enter(b, ui.detailButton('Back'))
      await until(b, 'the detail page closed', (p, t) => !p.find(t), ui.detail)
      await focusBack(b, { id: at.id })
      await keyTo(b, ui.item(at.id)) // with its focus ring, inside the window, under nothing
      const y = await scrollY(b)
      assert.ok(Math.abs(y - at.y) <= 2, `closed by ${close}: the page at ${y} px, before at ${at.y} px`)
    }
    // The same from the end of Home's shelf of films, scrolled sideways to reach it.
    await section(b, 'Home')
    const last = { css: '.hm-shelf-poster [data-focus-id^="home:"]', last: true }
    await keyTo(b, last)
    const shelf = await gridState(b)
    await open(b, ui.item(shelf.id), ui.detail)
    await b.press('Escape')
    await until(b, 'the detail page closed', (p, t) => !p.find(t), ui.detail)
    await focusBack(b, { id: shelf.id })
    await keyTo(b, ui.item(shelf.id))
    assert.equal(await scrollY(b), shelf.y)
  })

  await step('Settings: the M3U link used and removed', async () => {
    await section(b, 'Settings')
    await waitFor('two playlists', async () => (await count(b, ui.playlists)) === 2)
    await enter(b, ui.playlistButton('Harbour TV', 'Use'))
    await waitShown(b, ui.inUse('Harbour TV'))
    await keyTo(b, ui.playlistButton('World list', 'Remove World list'))
    assert.equal(await b.confirm('Enter'), 'Remove this playlist from Harborview on all your devices?')
    await waitFor('one playlist', async () => (await count(b, ui.playlists)) === 1)
    // The focus goes to the remove button now in the removed card's place, not to nowhere.
    await focusBack(b, { target: ui.playlistButton('Harbour TV', 'Remove Harbour TV') })
  })

  await step('"Delete watch history" clears continue watching', async () => {
    await section(b, 'Home')
    await waitShown(b, ui.continueWatching, 20000)
    await section(b, 'Settings')
    await keyTo(b, ui.deleteHistory)
    assert.equal(await b.confirm('Enter'), 'Delete your watch history on all devices?')
    await focusBack(b, { target: ui.deleteHistory })
    await section(b, 'Home')
    await waitShown(b, ui.tile('Live TV, 10 channels'))
    assert.equal(await count(b, ui.continueWatching), 0)
  })
}
