// The journey of keyboard.test's user, by arrow keys, Enter and the back key alone (typing into a focused field
// aside), in Debian's Chromium through helper-host, the account service and the fake provider's playable panel. No
// clicks and no focus() calls: every control the journey uses is reached the way a remote reaches it. The service
// shows a notice all along, so the keys also walk past the notice bar.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { addNotice, notice } from '../account/screens.mjs'
import { closePlayer, journey, playing, startProgram, waitFor } from './support.mjs'

const arrows = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']

// The focused element: a stable number (kept on the element), a label for the trail and its centre.
function focusState(page) {
  return page.evaluate(() => {
    const el = document.activeElement
    if (!el || el === document.body) return { id: 'none', label: '(nothing)' }
    el.__keyWalk ??= window.__keyWalks = (window.__keyWalks ?? 0) + 1
    const r = el.getBoundingClientRect()
    const label =
      el.getAttribute('aria-label') ||
      el.getAttribute('data-focus-id') ||
      el.textContent.trim().slice(0, 40) ||
      el.tagName.toLowerCase()
    return { id: String(el.__keyWalk), label, x: r.left + r.width / 2, y: r.top + r.height / 2 }
  })
}

const isFocused = (target) => target.evaluate((el) => el === document.activeElement)

// Moves the focus to `target` with arrow keys as a user heads for what they see: towards it on the axis where it lies
// furthest, then on the other axis, and away from it only where both lead nowhere (a key tried once from an element is
// not tried again from there). Fails with the trail after `most` keys.
async function keyTo(page, target, most = 40) {
  await target.waitFor({ state: 'attached' })
  const tried = new Set()
  const trail = []
  for (let i = 0; ; i++) {
    if (await isFocused(target)) return
    const at = await focusState(page)
    if (i === most) assert.fail(`no way by keys to ${target}: ${trail.join(' → ')} → ${at.label}`)
    let key = 'ArrowDown'
    if (at.id !== 'none') {
      const box = await target.evaluate((el) => {
        el.scrollIntoView({ block: 'nearest', inline: 'nearest' })
        const r = el.getBoundingClientRect()
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 }
      })
      const dx = box.x - at.x
      const dy = box.y - at.y
      const horizontal = dx > 0 ? 'ArrowRight' : 'ArrowLeft'
      const vertical = dy > 0 ? 'ArrowDown' : 'ArrowUp'
      const order = Math.abs(dx) > Math.abs(dy) ? [horizontal, vertical] : [vertical, horizontal]
      key = [...order, ...arrows.filter((k) => !order.includes(k))].find((k) => !tried.has(`${at.id} ${k}`))
      if (!key) assert.fail(`no way by keys to ${target}: every key tried from ${at.label}: ${trail.join(' → ')}`)
      tried.add(`${at.id} ${key}`)
    }
    trail.push(`${at.label} ${key.replace('Arrow', '')}`)
    await page.keyboard.press(key)
  }
}

// Reaches the target by keys and presses Enter on it.
async function enter(page, target) {
  await keyTo(page, target)
  await page.keyboard.press('Enter')
}

// Types into the field after reaching it by keys.
async function typeInto(page, field, text) {
  await keyTo(page, field)
  await page.keyboard.type(text, { delay: 10 })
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
async function section(page, label) {
  const button = page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: label, exact: true })
  if (!(await button.isVisible())) {
    await enter(page, page.locator('[data-focus-id="tile:live"]'))
    await page.locator('.lv').waitFor()
  }
  await enter(page, button)
  await page.locator(`.main.section-${sectionIds[label]}`).waitFor()
}

test('the journey by arrow keys, Enter and the back key alone', async (t) => {
  const { page, providerOrigin, dialogs, remuxed } = await startProgram(t, 'keyboard', { prepare: addNotice })
  await page.setViewportSize({ width: 1280, height: 800 })
  const step = journey(t, 'keyboard', page)
  const focusedLabel = async () => (await focusState(page)).label
  const form = page.locator('form.auth-card')

  await step('Welcome: "Start watching", then an Xtream Codes login, first with a wrong password', async () => {
    await page.locator('.foyer[data-door="welcome"]').waitFor({ timeout: 30000 })
    await enter(page, page.getByRole('button', { name: 'Start watching' }))
    await page.getByRole('heading', { name: 'Add your playlist' }).waitFor({ timeout: 30000 })
    await enter(page, form.getByRole('tab', { name: 'Xtream Codes' }))
    await typeInto(page, form.getByLabel('Name', { exact: true }), 'Harbour TV')
    await typeInto(page, form.getByLabel('Server address'), `${providerOrigin}/tv`)
    await typeInto(page, form.getByLabel('Username'), 'viewer')
    await typeInto(page, form.getByLabel('Password'), 'wrong')
    await enter(page, form.getByRole('button', { name: 'Add playlist' }))
    await form.locator('.error', { hasText: 'Wrong username or password.' }).waitFor()
    const password = form.getByLabel('Password')
    await keyTo(page, password)
    await page.keyboard.press('Control+A')
    await page.keyboard.type('secret')
    await enter(page, form.getByRole('button', { name: 'Add playlist' }))
    await page.locator('.home').waitFor({ timeout: 30000 })
  })

  await step('the notice leaves the top bar to the keys', async () => {
    await page.locator('.notice-bar', { hasText: notice.message }).waitFor({ timeout: 20000 })
    const topbar = page.locator('.topbar')
    const close = page.locator('.notice-bar').getByRole('button', { name: 'Close' })
    // On Movies, Settings and Home (Movies keeps the right part of the top bar fixed at the top of wide windows):
    // right from the back button (on Home: the Settings button) runs along the top bar to "Your account"; up from
    // the notice's Close is the top bar.
    for (const name of ['Movies', 'Settings', 'Home']) {
      await section(page, name)
      await keyTo(page, topbar.getByRole('button', { name: name === 'Home' ? 'Settings' : 'Home' }))
      const labels = []
      for (let i = 0; i < 4 && (await focusedLabel()) !== 'Your account'; i++) {
        await page.keyboard.press('ArrowRight')
        labels.push(await focusedLabel())
        assert.equal(await page.evaluate(() => !!document.activeElement.closest('.topbar')), true, labels.join(', '))
      }
      assert.equal(await focusedLabel(), 'Your account', `${name}: right from the start: ${labels.join(', ')}`)
      await keyTo(page, close)
      await page.keyboard.press('ArrowUp')
      assert.equal(
        await page.evaluate(() => !!document.activeElement.closest('.topbar')),
        true,
        `${name}: up from the notice's Close: ${await focusedLabel()}`,
      )
    }
  })

  // The focused element's data-focus-id, or that of its nearest marked ancestor.
  const focusedId = () =>
    page.evaluate(() => document.activeElement?.closest('[data-focus-id]')?.getAttribute('data-focus-id') ?? '')
  const player = page.locator('.player[role="dialog"]')
  // Enter on a row or poster: the first selects it, the second opens or plays it.
  const open = async (target, shown) => {
    await enter(page, target)
    await page.waitForTimeout(400)
    if ((await shown.count()) === 0) await page.keyboard.press('Enter')
    await shown.first().waitFor()
  }

  await step('Home shows the counts; Live TV plays a channel, previous and next switch it', async () => {
    const liveTile = page.getByRole('button', { name: 'Live TV, 10 channels' })
    await liveTile.waitFor({ timeout: 30000 })
    await page.getByRole('button', { name: 'Movies, 5 titles' }).waitFor()
    await page.getByRole('button', { name: 'Series, 2 shows' }).waitFor()
    await enter(page, liveTile)
    const groups = page.getByRole('navigation', { name: 'Channel groups' })
    const rows = page.getByRole('list', { name: 'Channels' }).locator('.lv-ch')
    await enter(page, groups.locator('[data-focus-id="grp:live:2"]'))
    await waitFor('the three French channels', async () => (await rows.count()) === 3)
    await enter(page, groups.locator('[data-focus-id="grp:all"]'))
    await waitFor('all channels', async () => (await rows.count()) === 10)
    await open(page.locator('[data-focus-id="ch:l101"]'), player)
    const firstTitle = await playing(page)
    await page.keyboard.press('ArrowUp') // previous channel: wraps to the last
    const lastTitle = await playing(page, firstTitle)
    assert.equal(lastTitle, 'Familie')
    await page.keyboard.press('ArrowDown')
    assert.equal(await playing(page, lastTitle), firstTitle)
    await closePlayer(page)
    await waitFor('the focus back on the channel that played', async () => (await focusedId()) === 'ch:l101')
  })

  await step('a past programme plays as replay', async () => {
    // Right from the channel's row, past its star, into the detail pane (fixed lower down, at the right edge).
    const pane = page.locator('section.lv-detail')
    for (let i = 0; i < 3 && !(await page.evaluate(() => !!document.activeElement.closest('.lv-detail'))); i++)
      await page.keyboard.press('ArrowRight')
    assert.equal(await pane.getAttribute('aria-label'), 'Harbour News details')
    await enter(page, pane.getByRole('button', { name: 'TV guide and replay' }))
    const guide = pane.locator('.lv-guide')
    await guide.waitFor()
    await fetch(`${providerOrigin}/__log?clear=1`)
    await enter(page, guide.locator('li.past').last().getByRole('button', { name: 'Replay' }))
    await playing(page)
    const log = await (await fetch(`${providerOrigin}/__log`)).text()
    assert.match(log, /\/tv\/timeshift\/viewer\/secret\/60\/\d{4}-\d\d-\d\d:\d\d-00\/101\.ts/)
    await closePlayer(page)
    await waitFor('the focus back in the page', async () => (await focusState(page)).id !== 'none')
  })

  await step("Movies: a film's detail page, played through /remux/, then the back key", async () => {
    await section(page, 'Movies')
    const detail = page.locator('.detail-page')
    await open(page.locator('[data-focus-id="it:m501"]'), detail)
    await detail.locator('.detail-title', { hasText: 'Night Train' }).waitFor()
    await enter(page, detail.getByRole('button', { name: 'Play' }))
    await playing(page)
    assert.ok(
      remuxed.some((u) => u.includes('/tv/movie/viewer/secret/501.mkv')),
      remuxed.join(' '),
    )
    await closePlayer(page)
    await waitFor('the focus back on the detail page', async () =>
      page.evaluate(() => !!document.activeElement?.closest('.detail-page')),
    )
    await page.keyboard.press('Escape')
    await detail.waitFor({ state: 'detached' })
    await waitFor('the focus back on the film', async () => (await focusedId()) === 'it:m501')
  })

  await step('a series plays an episode, then offers to resume it', async () => {
    await section(page, 'Series')
    const detail = page.locator('.detail-page')
    await open(page.locator('[data-focus-id="it:s701"]'), detail)
    await detail.locator('[data-focus-id="ep:70111"]').waitFor()
    await enter(page, detail.getByRole('button', { name: 'Play', exact: true }))
    await playing(page, undefined, 6) // the player reports its position every 5 s
    await closePlayer(page)
    await enter(page, detail.getByRole('button', { name: 'Resume S1 E1' }))
    await playing(page)
    await closePlayer(page)
    await page.keyboard.press('Escape')
    await detail.waitFor({ state: 'detached' })
  })

  await step('favourites of a channel and a film, under Favorites', async () => {
    await section(page, 'Live TV')
    const star = page.locator('.lv-row', { has: page.locator('[data-focus-id="ch:l102"]') })
    await enter(page, star.getByRole('button', { name: 'Add to favorites' }))
    await star.getByRole('button', { name: 'Remove from favorites' }).waitFor()
    await section(page, 'Movies')
    const detail = page.locator('.detail-page')
    await open(page.locator('[data-focus-id="it:m502"]'), detail)
    await enter(page, detail.getByRole('button', { name: 'Favorite' }))
    await detail.getByRole('button', { name: 'Favorited' }).waitFor()
    await page.keyboard.press('Escape')
    await detail.waitFor({ state: 'detached' })
    await section(page, 'Favorites')
    await page.locator('[data-focus-id="ch:l102"]').waitFor({ timeout: 20000 })
    await open(page.locator('.row-section [data-focus-id="it:m502"]'), detail)
    await detail.locator('.detail-title', { hasText: /\S/ }).waitFor()
    await page.keyboard.press('Escape')
    await detail.waitFor({ state: 'detached' })
  })

  await step('the search on Home finds a channel, which plays', async () => {
    await section(page, 'Home')
    await typeInto(page, page.getByRole('searchbox', { name: 'Search channels' }), 'coast')
    const rows = page.getByRole('list', { name: 'Channels' }).locator('.lv-ch')
    await waitFor('the one channel named Coast', async () => (await rows.count()) === 1)
    await open(rows.first(), player)
    assert.match(await playing(page), /Coast 24/)
    await closePlayer(page)
    await waitFor('the focus back on the channel', async () => (await focusedId()) === 'ch:l102')
  })

  await step('Settings: an M3U link added, used and removed', async () => {
    await section(page, 'Settings')
    await enter(page, page.getByRole('button', { name: 'Add playlist' }))
    await enter(page, form.getByRole('tab', { name: 'M3U link' }))
    await typeInto(page, form.getByLabel('Name', { exact: true }), 'World list')
    await typeInto(page, form.getByLabel('Playlist link (M3U)'), `${providerOrigin}/tv/channels.m3u`)
    await enter(page, form.getByRole('button', { name: 'Add playlist' }))
    const tile = page.getByRole('button', { name: 'Live TV, 2,925 channels' })
    await tile.waitFor({ timeout: 60000 })
    await enter(page, tile)
    await open(page.locator('.lv-ch', { hasText: 'HARBOUR HLS' }), player)
    await playing(page)
    await closePlayer(page)
    await section(page, 'Settings')
    const cards = page.locator('.profile')
    await waitFor('two playlists', async () => (await cards.count()) === 2)
    await enter(page, cards.filter({ hasText: 'Harbour TV' }).getByRole('button', { name: 'Use' }))
    await cards.filter({ hasText: 'Harbour TV' }).getByText('In use').waitFor()
    await enter(page, page.getByRole('button', { name: 'Remove World list' }))
    await waitFor('one playlist', async () => (await cards.count()) === 1)
    assert.equal(dialogs.at(-1), 'Remove this playlist from Harborview on all your devices?')
  })

  await step('"Delete watch history" clears continue watching', async () => {
    await section(page, 'Home')
    await page.locator('.hm-title', { hasText: 'Continue watching' }).waitFor({ timeout: 20000 })
    await section(page, 'Settings')
    await enter(page, page.locator('.list-item', { hasText: 'Delete watch history' }))
    await waitFor('the confirmation', async () => dialogs.at(-1) === 'Delete your watch history on all devices?')
    await section(page, 'Home')
    await page.getByRole('button', { name: 'Live TV, 10 channels' }).waitFor({ timeout: 30000 })
    assert.equal(await page.locator('.hm-title', { hasText: 'Continue watching' }).count(), 0)
  })
})
