// Moving between the sections in Debian's Chromium: the page scrolls as a whole (the channel list and the poster
// grid are not scroll areas of their own), and each section opens at its top, not where the last one was scrolled
// to; Live TV opens with its selected channel in view.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { addXtream, journey, rail, startPage, startProgram, waitFor } from './support.mjs'

test('each section opens at its top', async (t) => {
  const { page, providerOrigin } = await startProgram(t, 'sections')
  const step = journey(t, 'sections', (file) => page.screenshot({ path: file }))
  const scrollY = () => page.evaluate(() => Math.round(window.scrollY))
  // The page's scroll position once it has held still (a selected row scrolls smoothly).
  const settledScroll = () =>
    waitFor('the page to stop scrolling', async () => {
      const a = await scrollY()
      await page.waitForTimeout(300)
      return a === (await scrollY()) && { y: a }
    }).then((s) => s.y)

  await step('a playlist with a long channel list', async () => {
    await page.setViewportSize({ width: 1280, height: 720 })
    await startPage(page)
    await addXtream(page, { name: 'Harbour TV', server: `${providerOrigin}/tv`, user: 'viewer', password: 'secret' })
    await page.getByRole('button', { name: 'Live TV, 10 channels' }).waitFor({ timeout: 30000 })
  })

  await step('selecting a channel scrolls the page down to centre its row', async () => {
    await page.getByRole('button', { name: 'Live TV, 10 channels' }).click()
    const row = page.locator('[data-focus-id="ch:l105"]')
    await row.click()
    await waitFor('the fifth channel selected', async () => (await row.getAttribute('aria-current')) === 'true')
    assert.ok((await settledScroll()) > 200, 'the page scrolled to the selected row')
  })

  // Each step scrolls the page down to its end, then opens the next section: the rail from Live TV and Movies,
  // a tile from Home (which has no rail on wide windows).
  const cases = [
    ['Movies', () => rail(page, 'Movies'), '.pgrid-cell'],
    ['Home', () => rail(page, 'Home'), '.home'],
    ['Movies', () => page.locator('[data-focus-id="tile:movie"]').click(), '.pgrid-cell'],
  ]
  for (const [section, open, shown] of cases) {
    await step(`${section} opens at its top`, async () => {
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
      assert.ok((await settledScroll()) > 200, 'the page before is scrolled down')
      await open()
      await page.locator(shown).first().waitFor()
      const room = await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight)
      assert.ok(room > 200, `${section} is taller than the window (${room} px more)`)
      assert.equal(await settledScroll(), 0)
    })
  }

  await step('Live TV opens with the selected channel in view', async () => {
    await rail(page, 'Live TV')
    const row = page.locator('[data-focus-id="ch:l105"]')
    await row.waitFor()
    await settledScroll()
    const box = await row.boundingBox()
    assert.ok(box.y >= 0 && box.y + box.height <= 720, `the selected row is in view (${box.y})`)
  })
})
