// A start without the account service, in any browser: the device's stored session has run out (its last use was
// over an hour ago) and the service cannot be reached, nor the provider. The application opens at once on the stored
// user data and the cached library, keeps the session and the data while the service stays away, and synchronises
// once it is back. Run in Chromium (offline-start.test.mjs) and WebKitGTK (offline-start-webkit.test.mjs), each
// through a `browser`:
//   run(body)                 runs the body of an async function in the page; gives its value
//   until(what, expression)   waits until the expression is truthy in the page; gives its value
//   click(selector, text)     clicks, with the pointer, the first enabled element matching the selector (and text)
//   addM3uLink(name, url)     fills the add-playlist form's M3U link tab and submits it
//   reload()                  loads the page again
// and the services: `stopServices()` stops the account service and the provider, `startService()` starts the
// account service again on the same store, `readRow(accessToken)` gives the user's row as the service answers it.
import assert from 'node:assert/strict'
import { screen } from '../account/screens.mjs'

const js = JSON.stringify
const live = (n) => `[data-focus-id="tile:live"][aria-label="Live TV, ${n} channels"]`
const channels = 30
const favourite = '.lv-rows .lv-row button[aria-label="Add to favorites"]'
// The least time the client library spends on one round of attempts at the refresh of a run-out session before it
// gives up for want of a connection (its waits between attempts: 0.2 + 0.4 + ... + 12.8 s). It makes one round while
// it starts and another before it reports the session to the page's subscription: without a session to give, it
// reports none.
const libraryGivesUpMs = 25400
const libraryReportsMs = 2 * libraryGivesUpMs

export async function offlineStart(step, browser, { providerOrigin, stopServices, startService, readRow }) {
  const stored = () =>
    browser.run(`return {
      session: JSON.parse(localStorage.getItem(${js(screen.authStorage)})),
      data: JSON.parse(localStorage.getItem('glade.user.v1')),
    }`)
  // What the page shows: the application, Welcome, the error card, or nothing yet (the boot view).
  const shown = `document.querySelector('.foyer') ? 'Welcome'
    : document.querySelector('.onboarding') ? 'the error card'
    : document.querySelector(${js(screen.frame)}) ? 'the application' : ''`
  let before
  let expired

  await step('a device with a playlist and a favourite channel', async () => {
    await browser.click(`${screen.welcome} button`, screen.start)
    await browser.until('the playlist form', `document.querySelector('form.auth-card')`)
    await browser.addM3uLink('Thirty', `${providerOrigin}/tv/channels.m3u?n=${channels}`)
    await browser.until('the Live TV tile', `document.querySelector(${js(live(channels))})`, 60000)
    await browser.click('[data-focus-id="tile:live"]')
    await browser.click(favourite)
    await browser.until(
      'the favourite kept',
      `Object.values(JSON.parse(localStorage.getItem('glade.user.v1')).favorites).flat().length === 1`,
    )
    await browser.until(
      'the catalogue cached',
      `new Promise((resolve) => {
        const open = indexedDB.open('velvetcast', 1)
        open.onsuccess = () => {
          const keys = open.result.transaction('playlists').objectStore('playlists').getAllKeys()
          keys.onsuccess = () => {
            open.result.close()
            resolve(keys.result.some((k) => String(k).endsWith(':live')))
          }
        }
        open.onerror = () => resolve(false)
      })`,
    )
    before = await stored()
    assert.ok(before.session.user.id)
    assert.equal(before.data.owner, before.session.user.id)
  })

  await step('started again offline with a run-out session, it opens on the cached library at once', async () => {
    await browser.run(`const key = ${js(screen.authStorage)}
      const session = JSON.parse(localStorage.getItem(key))
      session.expires_at = Math.floor(Date.now() / 1000) - 2 * 3600
      localStorage.setItem(key, JSON.stringify(session))`)
    expired = await stored()
    await stopServices()
    await browser.reload()
    const [what] = await browser.until('a screen', `(() => { const s = ${shown}; return s && [s] })()`, 90000)
    assert.equal(what, 'the application')
    const at = await browser.until(
      'the cached library',
      `document.querySelector(${js(live(channels))}) && performance.now()`,
    )
    assert.ok(at < libraryGivesUpMs, `the cached library showed after ${Math.round(at)} ms`)
  })

  await step('the session and the data are kept while the service stays away', async () => {
    // Past the client library's attempts at the refresh, and its report of the session it could not refresh.
    const screens = await browser.until(
      'the client library past its refresh attempts',
      `(() => {
        const s = ${shown}
        window.offlineScreens ??= new Set()
        window.offlineScreens.add(s)
        return performance.now() > ${libraryReportsMs + 20000} && [...window.offlineScreens]
      })()`,
      120000,
    )
    assert.deepEqual(screens, ['the application'])
    const now = await stored()
    assert.deepEqual(now.session, expired.session)
    assert.deepEqual(now.data.sources, before.data.sources)
    assert.deepEqual(now.data.favorites, before.data.favorites)
    assert.equal(now.data.owner, before.data.owner)
    // A second favourite, while the service is away.
    await browser.click('[data-focus-id="tile:live"]')
    await browser.click(favourite)
    await browser.until(
      'two favourites kept',
      `Object.values(JSON.parse(localStorage.getItem('glade.user.v1')).favorites).flat().length === 2`,
    )
  })

  await step('once the service is back, the session is refreshed and the data synchronised', async () => {
    await startService()
    const access = await browser.until(
      'the session refreshed',
      `(() => {
        const session = JSON.parse(localStorage.getItem(${js(screen.authStorage)}))
        return session.refresh_token !== ${js(before.session.refresh_token)} && session.access_token
      })()`,
      120000,
    )
    const deadline = Date.now() + 60000
    for (;;) {
      const row = await readRow(access)
      if (Object.values(row.favorites ?? {}).flat().length === 2) break
      if (Date.now() > deadline) assert.fail(`the service's row: ${js(row)}`)
      await new Promise((r) => setTimeout(r, 500))
    }
    assert.equal(await browser.run(`return ${shown}`), 'the application')
  })
}
