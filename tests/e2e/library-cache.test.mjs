// The playlist cache of the running program, in Debian's Chromium: cached catalogues of a playlist that is gone
// (removed on another device, dropped by a merge, another user's) are deleted when the program starts and when the
// list of playlists changes; the records of the playlists in the list, and records of other kinds, stay.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { addM3uLink, deviceContext, journey, rail, startPage, startServices, waitFor } from './support.mjs'

// The records a playlist that is gone left behind, and one that is not a catalogue's.
const orphans = ['gone-1:meta', 'gone-1:live', 'gone-1:movie', 'gone-1:series', 'gone-2:file']
const other = 'layout:settings'

// The keys of the cache ("velvetcast", store "playlists"), sorted.
const cacheKeys = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('velvetcast', 1)
        open.onerror = () => reject(open.error)
        open.onsuccess = () => {
          const req = open.result.transaction('playlists').objectStore('playlists').getAllKeys()
          req.onsuccess = () => {
            open.result.close()
            resolve(req.result.map(String).sort())
          }
        }
      }),
  )

// Writes the given keys into the cache, as a catalogue record each.
const putRecords = (page, keys) =>
  page.evaluate(
    (keys) =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('velvetcast', 1)
        open.onerror = () => reject(open.error)
        open.onsuccess = () => {
          const tx = open.result.transaction('playlists', 'readwrite')
          for (const key of keys) tx.objectStore('playlists').put({ categories: [], items: [], at: Date.now() }, key)
          tx.oncomplete = () => {
            open.result.close()
            resolve()
          }
          tx.onabort = () => reject(tx.error)
        }
      }),
    keys,
  )

const playlistIds = (page) =>
  page.evaluate(() => (JSON.parse(localStorage.getItem('glade.user.v1'))?.sources ?? []).map((s) => s.id).sort())

test('cached catalogues of playlists that are gone are dropped', async (t) => {
  const { provider, service, helper, browser } = await startServices(t, 'library-cache')
  const list = (n) => `http://127.0.0.1:${provider.port}/tv/channels.m3u?n=${n}`
  const page = await (await deviceContext(browser, 'device-cache', () => service)).newPage()
  await page.goto(`http://127.0.0.1:${helper.port}/`)
  const step = journey(t, 'library-cache', (file) => page.screenshot({ path: file }))
  // The cache's keys without the orphans: those of the playlists in use, and the other record.
  const kept = async () => (await cacheKeys(page)).filter((k) => !orphans.includes(k))

  let first
  await step('at start', async () => {
    await startPage(page)
    await addM3uLink(page, { name: 'Thirty', url: list(30) })
    await page.getByRole('button', { name: 'Live TV, 30 channels' }).waitFor({ timeout: 30000 })
    const ids = await playlistIds(page)
    assert.equal(ids.length, 1)
    first = await waitFor('the playlist cached', async () => {
      const keys = await cacheKeys(page)
      return keys.includes(`${ids[0]}:live`) && keys
    })
    await putRecords(page, [...orphans, other])
    await page.reload()
    await page.getByRole('button', { name: 'Live TV, 30 channels' }).waitFor({ timeout: 30000 })
    await waitFor('the orphans dropped at start', async () =>
      (await cacheKeys(page)).every((k) => !orphans.includes(k)),
    )
    assert.deepEqual(await kept(), [...first, other].sort())
  })

  await step('when the list of playlists changes', async () => {
    await putRecords(page, orphans)
    await page.waitForTimeout(500)
    assert.deepEqual((await cacheKeys(page)).filter((k) => orphans.includes(k)).sort(), [...orphans].sort())
    await rail(page, 'Settings')
    await page.getByRole('button', { name: 'Add playlist' }).click()
    await addM3uLink(page, { name: 'Twenty', url: list(20) })
    await page.getByRole('button', { name: 'Live TV, 20 channels' }).waitFor({ timeout: 30000 })
    const ids = await playlistIds(page)
    assert.equal(ids.length, 2)
    await waitFor('the orphans dropped after the change', async () =>
      (await cacheKeys(page)).every((k) => !orphans.includes(k)),
    )
    const keys = await kept()
    for (const k of first) assert.ok(keys.includes(k), `${k} kept: ${keys.join(' ')}`)
    assert.ok(keys.includes(other), `${other} kept`)
    const second = ids.find((id) => !first.some((k) => k.startsWith(`${id}:`)))
    await waitFor('the new playlist cached', async () => (await cacheKeys(page)).includes(`${second}:live`))
  })
})
