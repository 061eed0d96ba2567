// The short journey in WebKitGTK, the webview the program ships with: Debian's MiniBrowser through WebKitWebDriver
// under Xvfb, on the page helper-host embeds, with the account service on the address the page is built with
// (127.0.0.1:47131: a WebDriver browser's requests cannot be rerouted) and the fake provider's M3U link. Driven as a
// user, with pointer clicks, typed text and the back key: start, add an M3U link, Settings, play a channel of each
// kind and a film.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import { buildDir, readLog, startServices } from './support.mjs'

const step = (text) => process.stdout.write(`[webkit journey] ${text}\n`)
const js = JSON.stringify
// Screenshots of the screens on the way, to compare with Chromium's (build/test-artifacts/look/).
const artifacts = path.join(buildDir, 'test-artifacts')

test('start, an M3U link, a channel and a film in WebKitGTK', async (t) => {
  const { home, provider, helper, session: page } = await startServices(t, 'webkit-app', { webkit: true })
  try {
    fs.mkdirSync(artifacts, { recursive: true })
    const shot = (name) => page.screenshot(path.join(artifacts, `journey-webkit-${name}.png`))

    // Plays until the player shows something other than `before` past `seconds`; gives the player's title.
    const playing = async (what, seconds, before = '') => {
      const title = await page.until(
        what,
        `(() => {
          const p = document.querySelector('.player[role="dialog"]')
          const error = p?.querySelector('.player-msg.error')
          if (error) return 'error: ' + error.textContent
          const v = p?.querySelector('video[data-started]')
          const title = p?.getAttribute('aria-label') ?? ''
          return v && v.currentTime > ${seconds} && title !== ${js(before)} && title
        })()`,
        60000,
      )
      assert.doesNotMatch(title, /^error: /, what)
      return title
    }
    // The back key closes the player (its controls hide while it plays).
    const closePlayer = async () => {
      await page.key('Escape')
      await page.until('the player closed', `!document.querySelector('.player')`)
    }
    // A click selects a row or poster, a click on the selected one opens or plays it.
    const choose = async (selector, text, opened) => {
      await page.clickOn(selector, text, { exact: false })
      await new Promise((r) => setTimeout(r, 400))
      if (!(await page.run(`return !!document.querySelector(${js(opened)})`)))
        await page.clickOn(selector, text, { exact: false })
    }

    await page.open(`http://127.0.0.1:${helper.port}/`)
    await page.clickOn('.foyer[data-door="welcome"] button', 'Start watching')
    await page.until(
      'the playlist form',
      `document.querySelector('form.auth-card h2')?.textContent === 'Add your playlist'`,
    )
    step('started: asked for a playlist')

    // The M3U link tab; the name and the link typed into their fields.
    // A provider's link carries the login in its query: Settings must not show it.
    const list = `http://127.0.0.1:${provider.port}/tv/channels.m3u?username=viewer&password=secret&n=400`
    await page.clickOn('form.auth-card [role="tab"]', 'M3U link')
    await page.clickOn('form.auth-card label', 'Name')
    await page.type('World list')
    await page.clickOn('form.auth-card label', 'Playlist link (M3U)')
    await page.type(list)
    assert.deepEqual(
      await page.run(`return [...document.querySelectorAll('form.auth-card input')].map((i) => i.value)`),
      ['World list', list, ''],
    )
    await shot('add-form')
    await page.clickOn('form.auth-card button[type="submit"]', 'Add playlist')
    await page.until(
      'the Live TV tile',
      `document.querySelector('[data-focus-id="tile:live"][aria-label="Live TV, 390 channels"]')`,
      60000,
    )
    assert.deepEqual(await page.run(`return [...document.querySelectorAll('.hm-card')].map((c) => c.ariaLabel)`), [
      'Live TV, 390 channels',
      'Movies, 10 titles',
      'Series, 0 shows',
    ])
    await shot('home')
    step('the M3U link added: Home counts its channels and films')

    // Settings lists the playlist in use, its link without the login.
    await page.clickOn('.topbar [aria-label="Settings"]')
    const card = await page.until('the playlist in Settings', `document.querySelector('.profile.active')?.innerText`)
    assert.match(card, /World list/)
    assert.match(card, new RegExp(`M3U · 127\\.0\\.0\\.1:${provider.port}/tv/channels\\.m3u\\?username=\\*\\*\\*&`))
    assert.doesNotMatch(card, /viewer|secret/)
    await shot('settings')
    step('Settings shows the link without its login')

    // The HLS channel, then an MPEG-TS one, from the Live TV list.
    await page.clickOn('nav[aria-label="Main"] button', 'Live TV')
    await page.until('the channel list', `document.querySelector('.lv-rows .lv-ch')`)
    await shot('live-tv')
    let before = ''
    for (const name of ['Harbour HLS', 'Channel 1']) {
      await choose('.lv-rows .lv-ch', name, '.player')
      before = await playing(`the channel ${name} playing`, 2, before)
      assert.match(before, new RegExp(`^Playing .*${name}`))
      await closePlayer()
      step(`${before}: past 2 s`)
    }

    // A film (MKV) through /remux/, from its detail page, past 3 s.
    await page.clickOn('nav[aria-label="Main"] button', 'Movies')
    await page.until('the posters', `document.querySelector('.pcard')`)
    await shot('movies')
    await choose('.pcard', 'Harbour Film 79', '.detail-page')
    await shot('film-detail')
    await page.clickOn('.detail-page button', 'Play')
    const film = await playing('the film playing', 3)
    assert.match(film, /Harbour Film 79/)
    assert.match(readLog(home), /remux: \S*\/tv\/movie\/\S*\/79\.mkv from 0 s/)
    await closePlayer()
    await page.until('the detail page again', `document.querySelector('.detail-page')`)
    step(`${film}: through /remux/, past 3 s`)

    // The back key leaves the detail page for the posters.
    await page.key('Escape')
    await page.until('the posters again', `!document.querySelector('.detail-page') && document.querySelector('.pcard')`)
    step('the back key returns to the posters')

    // Opened by clicks and closed by a click on its Back button, the detail page gives the focus back to the poster.
    await choose('.pcard', 'Harbour Film 79', '.detail-page')
    await page.clickOn('.detail-page button[aria-label="Back"]')
    await page.until(
      'the focus back on the poster',
      `!document.querySelector('.detail-page') && document.activeElement?.ariaLabel?.startsWith('Harbour Film 79,')`,
    )
    step('the Back button returns to the poster')
  } catch (e) {
    // What the window showed, for the failure.
    await page.screenshot(path.join(artifacts, 'journey-webkit.png')).catch(() => {})
    throw e
  }
})
