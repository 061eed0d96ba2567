// Two devices linked by a code, in Debian's Chromium: two browser contexts with their own device ids and storage on
// one helper-host and one account service. The second device links with the code it shows, typed into the first
// one's account dialog; then each sees the playlists and favourites added on the other within the periodic pull,
// with nothing reloaded.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { addM3uLink, addXtream, deviceContext, journey, rail, startPage, startServices } from './support.mjs'

// The pull every 30 s while a playlist is in use, the push 2 s after a change, and the time to show it.
const PULL_MS = 45000

test('two linked devices share playlists and favourites', async (t) => {
  const { provider, service, helper, browser } = await startServices(t, 'devices')
  const providerOrigin = `http://127.0.0.1:${provider.port}`
  async function device(id) {
    const page = await (await deviceContext(browser, id, () => service)).newPage()
    await page.goto(`http://127.0.0.1:${helper.port}/`)
    return page
  }
  const a = await device('device-a')
  const b = await device('device-b')
  const step = journey(t, 'devices', (file) => a.screenshot({ path: file }))

  await step('the second device links with the code it shows, typed on the first', async () => {
    await startPage(a)
    await addXtream(a, { name: 'Harbour TV', server: `${providerOrigin}/tv`, user: 'viewer', password: 'secret' })
    await a.getByRole('button', { name: 'Live TV, 10 channels' }).waitFor({ timeout: 30000 })

    await b.waitForSelector('.foyer[data-door="welcome"]')
    await b.getByRole('button', { name: 'I use Harborview on another device' }).click()
    const code = await b.locator('.big-code').innerText({ timeout: 15000 })
    assert.match(code, /^[A-Z0-9]{3} [A-Z0-9]{3}$/)
    await a.getByRole('button', { name: 'Your account' }).click()
    await a.getByLabel('Code shown on the new device').click()
    await a.keyboard.type(code.replace(' ', '').toLowerCase(), { delay: 30 })
    await a.getByRole('button', { name: 'Add', exact: true }).click()
    await a.locator('.success').waitFor()
    await a.keyboard.press('Escape')
    await a.getByRole('dialog').waitFor({ state: 'detached' })
    // The first device's playlist on the second, from its first pull.
    await b.getByRole('button', { name: 'Live TV, 10 channels' }).waitFor({ timeout: 30000 })
  })

  await step('a favourite channel on the first device reaches the second', async () => {
    await a.getByRole('button', { name: 'Live TV, 10 channels' }).click()
    const row = a.locator('.lv-row', { has: a.locator('[data-focus-id="ch:l105"]') })
    await row.getByRole('button', { name: 'Add to favorites' }).click()
    await row.getByRole('button', { name: 'Remove from favorites' }).waitFor()
    await b.locator('.hm-fav[data-focus-id="fav:l105"]').waitFor({ timeout: PULL_MS })
  })

  await step('a favourite film and a playlist on the second device reach the first', async () => {
    await rail(b, 'Movies')
    const cell = b.locator('.pgrid-cell', { has: b.locator('[data-focus-id="it:m503"]') })
    await cell.getByRole('button', { name: 'Add to favorites' }).click()
    await cell.getByRole('button', { name: 'Remove from favorites' }).waitFor()
    await rail(b, 'Settings')
    await b.getByRole('button', { name: 'Add playlist' }).click()
    await addM3uLink(b, { name: 'World list', url: `${providerOrigin}/tv/channels.m3u?n=200` })
    await b.getByRole('button', { name: 'Live TV, 195 channels' }).waitFor({ timeout: 30000 })

    await rail(a, 'Favorites')
    await a.locator('.row-section [data-focus-id="it:m503"]').waitFor({ timeout: PULL_MS })
    assert.equal(await a.locator('[data-focus-id="ch:l105"]').count(), 1)
    await rail(a, 'Settings')
    await a.locator('.profile', { hasText: 'World list' }).waitFor({ timeout: PULL_MS })
    // The first device keeps the playlist it uses.
    assert.equal(await a.locator('.profile.active', { hasText: 'Harbour TV' }).count(), 1)
  })
})
