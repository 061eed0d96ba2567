// Moving between the sections in Debian's Chromium: the page scrolls as a whole (the channel list and the poster
// grid are not scroll areas of their own), and each section opens at its top, not where the last one was scrolled
// to; Live TV opens with its selected channel in view; a detail page closed gives back the grid where it was.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { addXtream, journey, openPoster, rail, startPage, startProgram, waitFor } from './support.mjs'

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

  // Closing a film's or series' detail page gives back the grid as it was: the page scrolled where it was, the
  // focus on the poster that opened it. On a panel of 400 films and 300 series, by the pointer: the wheel scrolls
  // far down the grid, a poster is opened by clicks and the page closed by its Back button.
  await step('a panel with long film and series lists', async () => {
    await rail(page, 'Settings')
    await page.getByRole('button', { name: 'Add playlist' }).click()
    await addXtream(page, {
      name: 'Big panel',
      server: `${providerOrigin}/tv/20x400x300`,
      user: 'viewer',
      password: 'secret',
    })
    await page.getByRole('button', { name: 'Movies, 400 titles' }).waitFor({ timeout: 30000 })
  })
  for (const [section, tile] of [
    ['Movies', 'Movies, 400 titles'],
    ['Series', 'Series, 300 shows'],
  ]) {
    await step(`${section}: back from a detail page opened far down the grid, to its poster`, async () => {
      await rail(page, 'Home')
      await page.getByRole('button', { name: tile }).click()
      await page.locator('.pgrid .pcard').first().waitFor()
      // a poster wholly in view, after the first 150
      const posterInView = () =>
        page.evaluate(() => {
          const cards = [...document.querySelectorAll('.pgrid .pcard')]
          const card = cards.find((c, i) => {
            const r = c.getBoundingClientRect()
            return i >= 150 && r.top >= 80 && r.bottom <= innerHeight - 20
          })
          return card?.getAttribute('data-focus-id')
        })
      await page.mouse.move(600, 400)
      for (let i = 0; i < 120 && !(await posterInView()); i++) {
        await page.mouse.wheel(0, 600)
        await page.waitForTimeout(50)
      }
      const y = await settledScroll()
      const id = await posterInView()
      assert.ok(id && y > 3000, `a poster after the first 150 in view (${id}), the page at ${y} px`)
      await openPoster(page, id)
      assert.equal(await settledScroll(), 0, 'the detail page opens at its top')
      await page.locator('.detail-page button[aria-label="Back"]').click()
      await page.locator('.detail-page').waitFor({ state: 'detached' })
      await waitFor(`the focus back on ${id}`, () =>
        page.evaluate((id) => document.activeElement?.getAttribute('data-focus-id') === id, id),
      )
      assert.equal(await settledScroll(), y)
      const box = await page.locator(`[data-focus-id="${id}"]`).boundingBox()
      assert.ok(box.y >= 0 && box.y + box.height <= 720, `the poster is in view (${box.y})`)
    })
  }
})
