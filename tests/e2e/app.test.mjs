// The program as a user meets it, in Debian's Chromium: the embedded page from helper-host, the account service and
// the fake provider's playable panel (/tv/). Welcome, start, add an Xtream Codes login, Home, Live TV with the guide,
// playing channels, replay, films with their tracks, series with resume, favourites, search, M3U links and files,
// watch history. The same journey by keys alone: keyboard.test.mjs.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import {
  addM3uLink,
  addXtream,
  closePlayer,
  journey,
  openPoster,
  playing,
  rail,
  startPage,
  startProgram,
  waitFor,
} from './support.mjs'

test('the journey of a user in Chromium', async (t) => {
  const { home, page, providerOrigin, dialogs, remuxed } = await startProgram(t, 'app')
  const step = journey(t, 'app', (file) => page.screenshot({ path: file }))

  await step('welcome, start, and a wrong password keeps the form', async () => {
    await startPage(page)
    await page.getByRole('heading', { name: 'Add your playlist' }).waitFor()
    await addXtream(page, { name: 'Harbour TV', server: `${providerOrigin}/tv`, user: 'viewer', password: 'wrong' })
    const form = page.locator('form.auth-card')
    await form.locator('.error', { hasText: 'Wrong username or password.' }).waitFor()
    assert.equal(await form.getByLabel('Name', { exact: true }).inputValue(), 'Harbour TV')
    assert.equal(await form.getByLabel('Server address').inputValue(), `${providerOrigin}/tv`)
    assert.equal(await form.getByLabel('Username').inputValue(), 'viewer')
    assert.equal(await form.getByRole('button', { name: 'Add playlist' }).isEnabled(), true)
    await form.getByLabel('Password').fill('secret')
    await form.getByRole('button', { name: 'Add playlist' }).click()
    await page.locator('.home').waitFor({ timeout: 30000 })
  })

  await step('Home shows the counts and the shelves', async () => {
    await page.getByRole('button', { name: 'Live TV, 10 channels' }).waitFor({ timeout: 30000 })
    await page.getByRole('button', { name: 'Movies, 5 titles' }).waitFor()
    await page.getByRole('button', { name: 'Series, 2 shows' }).waitFor()
    const shelves = page.locator('.hm-section .hm-title')
    await waitFor('the Movies and Series shelves', async () => {
      const titles = (await shelves.allInnerTexts()).join('|')
      return /Movies/.test(titles) && /Series/.test(titles)
    })
    assert.equal(await page.locator('.hm-shelf-poster [data-focus-id="home:m501"]').count(), 1)
    assert.equal(await page.locator('.hm-shelf-poster [data-focus-id="home:s701"]').count(), 1)
  })

  await step('Live TV: groups, channels with now and next, playing, previous and next channel', async () => {
    await page.getByRole('button', { name: 'Live TV, 10 channels' }).click()
    const groups = page.getByRole('navigation', { name: 'Channel groups' })
    await groups.locator('[data-focus-id="grp:all"]').waitFor()
    for (const id of ['live:1', 'live:2', 'live:3'])
      assert.equal(await groups.locator(`[data-focus-id="grp:${id}"]`).count(), 1)
    const rows = page.getByRole('list', { name: 'Channels' }).locator('.lv-ch')
    await waitFor('ten channel rows', async () => (await rows.count()) === 10)
    // The first channel is selected; it has a guide, so its row and the detail pane show now and next.
    const first = page.locator('[data-focus-id="ch:l101"]')
    assert.equal(await first.getAttribute('aria-current'), 'true')
    await waitFor('the programme on air', async () => (await first.locator('.lv-on').count()) === 1)
    const now = (await first.locator('.lv-on').innerText()).trim()
    const pane = page.locator('section.lv-detail')
    assert.equal((await pane.locator('.np-title').innerText()).trim(), now)
    assert.match(await pane.locator('.np-next').innerText(), /^Next · \d\d:\d\d \S/)
    // A group lists its channels only.
    await groups.locator('[data-focus-id="grp:live:2"]').click()
    await waitFor('the three French channels', async () => (await rows.count()) === 3)
    await groups.locator('[data-focus-id="grp:all"]').click()
    await waitFor('all channels', async () => (await rows.count()) === 10)

    // The selected row plays on a click; previous on the first channel wraps to the last, next comes back.
    await page.locator('[data-focus-id="ch:l101"]').click()
    const firstTitle = await playing(page)
    await page.getByRole('button', { name: 'Previous channel' }).click()
    const lastTitle = await playing(page, firstTitle)
    assert.equal(lastTitle, 'Familie')
    await page.getByRole('button', { name: 'Next channel' }).click()
    assert.equal(await playing(page, lastTitle), firstTitle)
    await closePlayer(page)
  })

  await step('a past programme plays as replay', async () => {
    await page.locator('[data-focus-id="ch:l101"]').waitFor()
    const pane = page.locator('section.lv-detail')
    await pane.getByRole('button', { name: 'TV guide and replay' }).click()
    const guide = pane.locator('.lv-guide')
    await guide.waitFor()
    await fetch(`${providerOrigin}/__log?clear=1`)
    await guide.locator('li.past').last().getByRole('button', { name: 'Replay' }).click()
    await playing(page)
    const log = await (await fetch(`${providerOrigin}/__log`)).text()
    assert.match(log, /\/tv\/timeshift\/viewer\/secret\/60\/\d{4}-\d\d-\d\d:\d\d-00\/101\.ts/)
    await closePlayer(page)
  })

  await step('a film opens its detail page and plays through /remux/ with its tracks', async () => {
    await rail(page, 'Movies')
    await openPoster(page, 'it:m501')
    const detail = page.locator('.detail-page')
    await detail.locator('.detail-title', { hasText: 'Night Train' }).waitFor()
    await detail.getByRole('button', { name: 'Play' }).click()
    await playing(page)
    assert.ok(
      remuxed.some((u) => u.includes('/tv/movie/viewer/secret/501.mkv')),
      `no /remux/ request for the film: ${remuxed.join(' ')}`,
    )
    await page.getByRole('button', { name: 'Playback settings' }).click()
    const audio = page.getByRole('radiogroup', { name: 'Audio' }).getByRole('radio')
    await waitFor('two audio tracks', async () => (await audio.count()) === 2)
    const subtitles = page.getByRole('radiogroup', { name: 'Subtitles' }).getByRole('radio')
    assert.ok((await subtitles.count()) >= 2, 'the film has a subtitle track besides "Off"')
    await page.keyboard.press('Escape')
    await closePlayer(page)
  })

  await step('a series plays an episode, then offers to resume it', async () => {
    await rail(page, 'Series')
    await openPoster(page, 'it:s701')
    const detail = page.locator('.detail-page')
    await detail.getByRole('tab', { name: 'Season 2' }).waitFor()
    await detail.locator('[data-focus-id="ep:70111"]').waitFor()
    await detail.getByRole('button', { name: 'Play', exact: true }).click()
    await playing(page, undefined, 6) // the player reports its position every 5 s
    await closePlayer(page)
    await detail.getByRole('button', { name: 'Resume S1 E1' }).waitFor({ timeout: 15000 })
  })

  await step('favourites of a channel and a film appear under Favorites and survive a reload', async () => {
    await rail(page, 'Live TV')
    await page
      .locator('.lv-row', { has: page.locator('[data-focus-id="ch:l102"]') })
      .getByRole('button', {
        name: 'Add to favorites',
      })
      .click()
    await rail(page, 'Movies')
    await openPoster(page, 'it:m502')
    await page.locator('.detail-page').getByRole('button', { name: 'Favorite' }).click()
    await page.locator('.detail-page').getByRole('button', { name: 'Favorited' }).waitFor()
    for (const reload of [false, true]) {
      if (reload) {
        await page.reload()
        await page.locator('.home').waitFor({ timeout: 30000 })
      }
      await rail(page, 'Favorites')
      await page.locator('[data-focus-id="ch:l102"]').waitFor({ timeout: 20000 })
      await page.locator('.row-section [data-focus-id="it:m502"]').waitFor()
      assert.equal(await page.locator('.lv-ch').count(), 1)
    }
  })

  await step('the search on Home finds channels', async () => {
    await rail(page, 'Home')
    // The first letter switches to Live TV, whose search field takes the focus and the following letters.
    await page.getByRole('searchbox', { name: 'Search channels' }).click()
    await page.keyboard.type('coast', { delay: 50 })
    assert.equal(await page.getByRole('searchbox', { name: 'Search Live TV' }).inputValue(), 'coast')
    const rows = page.getByRole('list', { name: 'Channels' }).locator('.lv-ch')
    await waitFor('the one channel named Coast', async () => (await rows.count()) === 1)
    assert.equal(await rows.first().getAttribute('data-focus-id'), 'ch:l102')
    assert.match(await rows.first().locator('.lv-nm').innerText(), /^Coast 24$/)
  })

  await step('an M3U link and an M3U file are added, used and removed', async () => {
    await rail(page, 'Settings')
    await page.getByRole('button', { name: 'Add playlist' }).click()
    await addM3uLink(page, { name: 'World list', url: `${providerOrigin}/tv/channels.m3u` })
    await page.getByRole('button', { name: 'Live TV, 2,925 channels' }).waitFor({ timeout: 60000 })
    await page.getByRole('button', { name: 'Movies, 75 titles' }).waitFor()
    await page.getByRole('button', { name: 'Live TV, 2,925 channels' }).click()
    const hls = page.locator('.lv-ch', { hasText: 'HARBOUR HLS' })
    await hls.click()
    if ((await page.locator('.player').count()) === 0) await hls.click()
    await playing(page)
    await closePlayer(page)

    // A file of thirty entries, without a name: the playlist takes the file's name.
    const file = path.join(home, 'kids.m3u')
    fs.writeFileSync(file, await (await fetch(`${providerOrigin}/tv/channels.m3u?n=30`)).text())
    await rail(page, 'Settings')
    await page.getByRole('button', { name: 'Add playlist' }).click()
    const form = page.locator('form.auth-card')
    await form.getByRole('tab', { name: 'M3U file' }).click()
    await form.getByLabel('Playlist file').setInputFiles(file)
    await form.getByRole('button', { name: 'Add playlist' }).click()
    await page.getByRole('button', { name: 'Live TV, 30 channels' }).waitFor({ timeout: 30000 })

    // Use the Xtream Codes playlist again, then remove the two M3U playlists.
    await rail(page, 'Settings')
    const cards = page.locator('.profile')
    await waitFor('three playlists', async () => (await cards.count()) === 3)
    await cards.filter({ hasText: 'Harbour TV' }).getByRole('button', { name: 'Use' }).click()
    await cards.filter({ hasText: 'Harbour TV' }).getByText('In use').waitFor()
    await page.getByRole('button', { name: 'Remove World list' }).click()
    await page.getByRole('button', { name: 'Remove kids.m3u' }).click()
    await waitFor('one playlist', async () => (await cards.count()) === 1)
    assert.deepEqual(dialogs.slice(-2), [
      'Remove this playlist from Harborview on all your devices?',
      'Remove this playlist from Harborview?',
    ])
    await rail(page, 'Home')
    await page.getByRole('button', { name: 'Live TV, 10 channels' }).waitFor({ timeout: 30000 })
  })

  await step('"Delete watch history" clears continue watching', async () => {
    await page.locator('.hm-title', { hasText: 'Continue watching' }).waitFor({ timeout: 20000 })
    await rail(page, 'Settings')
    await page.getByText('Delete watch history').click()
    assert.equal(dialogs.at(-1), 'Delete your watch history on all devices?')
    await rail(page, 'Home')
    await page.getByRole('button', { name: 'Live TV, 10 channels' }).waitFor()
    assert.equal(await page.locator('.hm-title', { hasText: 'Continue watching' }).count(), 0)
  })
})
