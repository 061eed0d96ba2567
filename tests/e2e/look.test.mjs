// The look in Debian's Chromium: every screen at five window sizes, screenshots kept under
// build/test-artifacts/look/ for a reader (not compared pixel by pixel), and the measurable rules of the style
// sheet checked on the computed styles: root size, breakpoints, the fixed detail pane, focus rings, reduced motion.
// The page comes from the real helper-host with the real account service; nothing may load from elsewhere.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import { makeFixtures } from '../web/fixtures.mjs'
import { overflowingTexts } from './look-checks.mjs'
import {
  buildDir,
  CHROMIUM_ARGS,
  chromium,
  playing,
  rail,
  startAccountService,
  startHelperHost,
  startPage,
  startProvider,
  tempHome,
} from './support.mjs'

const SIZES = [
  [1600, 1000],
  [1280, 800],
  [960, 700],
  [760, 900],
  [400, 800],
]
const SIZES_H = Object.fromEntries(SIZES)
const shots = path.join(buildDir, 'test-artifacts', 'look')

// Every request of the page goes to the helper, the account service or the provider's own pictures: no font or
// picture of the look from the network.
function watchRequests(context, allowed) {
  const foreign = []
  context.on('request', (r) => {
    const url = r.url()
    if (url.startsWith('data:') || url.startsWith('blob:')) return
    if (allowed.some((origin) => url.startsWith(origin + '/'))) return
    foreign.push(url)
  })
  return foreign
}

// Running animations and transitions, and elements (or their pseudo-elements) that declare any.
function movingThings(page) {
  return page.evaluate(() => {
    const out = document.getAnimations().map((a) => a.animationName ?? 'transition')
    for (const el of document.querySelectorAll('*')) {
      for (const pseudo of [null, '::before', '::after']) {
        const cs = getComputedStyle(el, pseudo)
        const name = `${el.tagName.toLowerCase()}.${el.getAttribute('class') ?? ''}${pseudo ?? ''}`
        if (cs.animationName !== 'none') out.push(`${name} ${cs.animationName}`)
        if (cs.transitionDuration.split(',').some((d) => parseFloat(d) > 0))
          out.push(`${name} transition ${cs.transitionDuration}`)
      }
    }
    return out
  })
}

// The computed values the checks read, for one element.
function styleOf(page, selector, props) {
  return page
    .locator(selector)
    .first()
    .evaluate((el, names) => {
      const cs = getComputedStyle(el)
      const box = el.getBoundingClientRect()
      return {
        ...Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n)])),
        box: { x: box.x, y: box.y, width: box.width, height: box.height },
      }
    }, props)
}

// The add screen's Xtream Codes tab, filled and submitted.
async function addXtream(page, { name, server, user, password }) {
  const form = page.locator('form.auth-card')
  await form.getByRole('tab', { name: 'Xtream Codes' }).click()
  await form.getByLabel('Name', { exact: true }).fill(name)
  await form.getByLabel('Server address', { exact: true }).fill(server)
  await form.getByLabel('Username', { exact: true }).fill(user)
  await form.getByLabel('Password', { exact: true }).fill(password)
  await form.getByRole('button', { name: 'Add playlist' }).click()
}

// The opacity of the first element matching `selector` once its .3 s transition has ended (slower under load).
async function settlesAt(page, selector, expected) {
  const near = (o) => Math.abs(Number(o) - expected) < 0.02
  let last
  for (let i = 0; i < 40 && !near(last); i++) {
    if (i) await page.waitForTimeout(100)
    last = (await styleOf(page, selector, ['opacity'])).opacity
  }
  assert.ok(near(last), `${selector} at opacity ${last}, not ${expected}`)
}

// The root size the sheet gives a window of this width.
const rem = (width) => (width >= 1600 ? 17 : 15)

const rootFont = (page) => page.evaluate(() => getComputedStyle(document.documentElement).fontSize)

// Texts that spill out of their own box sideways.
const overflowing = (page) => page.evaluate(overflowingTexts)

// Shoots the page at every size; `check` runs at each size for the rules that depend on the width.
async function shootAll(page, name, check = async () => {}) {
  fs.mkdirSync(shots, { recursive: true })
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height })
    await page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => r()))))
    await page.waitForTimeout(450) // transitions of .2 to .4 s settle
    await page.screenshot({ path: path.join(shots, `${name}-${width}x${height}.png`) })
    await check(width, height)
  }
}

test('the look of every screen at five sizes', async (t) => {
  const home = tempHome('look')
  const database = path.join(home, 'account', 'account.sqlite3')
  const media = makeFixtures(path.join(buildDir, 'web-fixtures'))
  const provider = await startProvider(media)
  const helper = await startHelperHost(home)
  const service = await startAccountService(database)
  t.after(() => {
    service.stop()
    helper.stop()
    provider.stop()
    fs.rmSync(home, { recursive: true, force: true })
  })
  const origin = `http://127.0.0.1:${helper.port}`
  const providerUrl = `http://127.0.0.1:${provider.port}`
  const allowed = [origin, providerUrl, 'http://127.0.0.1:47131', `http://127.0.0.1:${service.port}`]
  const browser = await chromium().launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS })
  t.after(() => browser.close())

  async function device(id, options = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options })
    const foreign = watchRequests(context, allowed)
    await context.addInitScript((value) => {
      Object.defineProperty(window, '__ZELK_DEVICE_ID__', { get: () => value, set: () => {}, configurable: false })
    }, id)
    await context.route(/^http:\/\/127\.0\.0\.1:47131\//, (route) =>
      route.continue({ url: route.request().url().replace(':47131/', `:${service.port}/`) }),
    )
    const page = await context.newPage()
    await page.goto(origin + '/')
    return { page, foreign }
  }

  const { page, foreign } = await device('look-a')

  await t.test('Welcome: fonts, tokens, root size by width, the drifting wall', async () => {
    await page.waitForSelector('.foyer[data-door="welcome"]')
    const fonts = await page.evaluate(async () => {
      await Promise.all(['300', '400', '500', '600'].map((w) => document.fonts.load(`${w} 20px Outfit`)))
      return [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Outfit' && f.status === 'loaded').length
    })
    assert.equal(fonts, 4)
    const root = await styleOf(page, 'html', ['font-family', '--night', '--np-w', '--r', 'color-scheme'])
    assert.match(root['font-family'], /^Outfit, Inter, system-ui/)
    assert.equal(root['--night'].trim(), '#1d1e2c')
    assert.equal(root['--r'].trim(), '.625rem')
    assert.equal(root['color-scheme'], 'dark')
    assert.equal((await styleOf(page, 'body', ['background-color']))['background-color'], 'rgb(29, 30, 44)')
    const heading = await styleOf(page, '.foyer-welcome h1', ['font-weight', 'margin-top'])
    assert.equal(heading['font-weight'], '600')
    assert.equal(heading['margin-top'], '0px')
    assert.equal((await styleOf(page, '.foyer-welcome h1 em', ['font-weight']))['font-weight'], '300')
    const wall = await styleOf(page, '.foyer-wall', ['animation-duration', 'grid-template-columns'])
    assert.equal(wall['animation-duration'], '70s')
    assert.ok(await page.evaluate(() => document.getAnimations().some((a) => a.animationName === 'hv-wall')))
    await shootAll(page, 'welcome', async (width) => {
      assert.equal(await rootFont(page), width >= 1600 ? '17px' : '15px')
      const columns = (await styleOf(page, '.foyer-wall', ['grid-template-columns']))['grid-template-columns']
      assert.equal(columns.split(' ').length, width <= 700 ? 4 : 8, `wall columns at ${width}`)
      assert.deepEqual(await overflowing(page), [], `overflow at ${width}`)
    })
  })

  await t.test('focus: a 3px white outline offset by 3px on a button reached with the keyboard', async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    const start = page.getByRole('button', { name: 'Start watching' })
    await start.focus()
    await page.keyboard.press('Shift+Tab')
    await page.keyboard.press('Tab')
    const focused = await page.evaluate(() => {
      const cs = getComputedStyle(document.activeElement)
      return [document.activeElement.textContent, cs.outlineStyle, cs.outlineWidth, cs.outlineColor, cs.outlineOffset]
    })
    assert.deepEqual(focused.slice(1), ['solid', '3px', 'rgba(255, 255, 255, 0.9)', '3px'])
  })

  await t.test('Link with a code: the big code', async () => {
    await page.getByRole('button', { name: 'I use Harborview on another device' }).click()
    await page
      .locator('.big-code')
      .filter({ hasText: /^[A-Z0-9]{3} [A-Z0-9]{3}$/ })
      .waitFor({ timeout: 15000 })
    const code = await styleOf(page, '.big-code', ['font-size', 'font-weight', 'letter-spacing', 'text-align'])
    assert.deepEqual(
      [code['font-size'], code['font-weight'], code['letter-spacing'], code['text-align']],
      ['45px', '600', '12.6px', 'center'],
    )
    await shootAll(page, 'link-code', async (width) => {
      assert.deepEqual(await overflowing(page), [], `overflow at ${width}`)
    })
    await page.getByRole('button', { name: 'Back' }).click()
  })

  await t.test('the add screen', async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    await startPage(page)
    await page.locator('.add-row form.auth-card').waitFor()
    await page
      .locator('.send-phone .big-code')
      .filter({ hasText: /^[A-Z0-9]{3} [A-Z0-9]{3}$/ })
      .waitFor()
    await shootAll(page, 'add-screen', async (width) => {
      const form = (await page.locator('form.auth-card').boundingBox()).width
      const side = await page.locator('.send-phone').boundingBox()
      const formBox = await page.locator('form.auth-card').boundingBox()
      if (width > 860) {
        // Side by side: the form min(34rem, 60vw), the browser-add panel 16rem, both as high as the row.
        assert.equal(Math.round(form), Math.round(Math.min(34 * rem(width), 0.6 * width)))
        assert.equal(Math.round(side.width), 16 * rem(width))
        assert.equal(Math.round(side.height), Math.round(formBox.height))
      } else {
        assert.ok(side.y >= formBox.y + formBox.height, `stacked at ${width}`)
      }
      assert.deepEqual(await overflowing(page), [], `overflow at ${width}`)
    })
  })

  await t.test('Home', async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    await addXtream(page, { name: 'Harbour TV', server: `${providerUrl}/tv`, user: 'viewer', password: 'secret' })
    await page.locator('.home .hm-card').first().waitFor({ timeout: 60000 })
    await page.locator('.hm-shelf-poster .pcard').first().waitFor({ timeout: 60000 })
    await shootAll(page, 'home', async (width) => {
      const rail = await styleOf(page, '.rail', ['display', 'position'])
      // Home reaches the sections through its tiles: no side navigation above 760 px, the bottom bar at and below.
      assert.equal(rail.display, width > 760 ? 'none' : 'flex', `rail on Home at ${width}`)
      // The search field: 300px at most, the magnifier inside at the left.
      const search = await styleOf(page, '.tb-search', ['width'])
      const field = await styleOf(page, '.tb-search-field', ['padding-left', 'background-color'])
      if (width > 760) assert.equal(search.width, '300px')
      else assert.ok(parseFloat(search.width) <= 300, `search ${search.width} wide at ${width}`)
      assert.deepEqual(
        [field['padding-left'], field['background-color']],
        [`${Math.round(270 * rem(width)) / 100}px`, 'rgba(0, 0, 0, 0)'],
      )
      const card = await styleOf(page, '.hm-card', ['border-top-left-radius', 'background-color'])
      assert.equal(card['border-top-left-radius'], width >= 1600 ? '10.625px' : '9.375px')
      assert.deepEqual(await overflowing(page), [], `overflow at ${width}`)
    })
  })

  await t.test('Live TV: groups, channels and the fixed detail pane; pills and the flow below 1000 px', async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    // Above 760 px Home has no side navigation: its tiles open the sections.
    await page.locator('.hm-card[data-focus-id="tile:live"]').click()
    await page.locator('.lv-ch').first().waitFor({ timeout: 30000 })
    // A click on a row that is not selected selects it (a second click would play it).
    await page.locator('.lv-ch:not(.sel)').nth(1).click()
    await page.locator('.lv-ch.sel').waitFor()
    // A favourite for the Favorites screen.
    await page.locator('.lv-row').first().getByRole('button', { name: 'Add to favorites' }).click()
    await shootAll(page, 'live-tv', async (width) => {
      const pane = await styleOf(page, '.lv-detail', ['position', 'width', 'right', 'top'])
      const groups = await styleOf(page, '.lv-groups', ['display'])
      const pills = await styleOf(page, '.lv-pills', ['display'])
      if (width >= 1000) {
        assert.equal(pane.position, 'fixed')
        assert.equal(Math.round(pane.box.width), Math.round(Math.min(0.4 * width, 36 * rem(width))))
        assert.equal(Math.round(pane.box.x + pane.box.width), width)
        assert.equal(groups.display, 'flex')
        assert.equal(pills.display, 'none')
      } else {
        assert.equal(pane.position, 'relative', `pane in the flow at ${width}`)
        assert.equal(groups.display, 'none')
        assert.equal(pills.display, 'block')
        const rows = await page.locator('.lv-rows').boundingBox()
        if (width > 900) assert.ok(pane.box.x >= rows.x + rows.width, 'the pane beside the channels')
        else assert.ok(pane.box.y + pane.box.height <= rows.y + 1, 'the pane above the channels')
      }
      if (width === 1280) {
        // 40vw of a 1280 px window.
        assert.equal(pane.width, '512px')
        const sel = await styleOf(page, '.lv-ch.sel', ['transform', 'background-color'])
        assert.equal(sel.transform, 'matrix(1.03, 0, 0, 1.03, 0, 0)')
        assert.equal(sel['background-color'], 'rgba(78, 80, 108, 0.78)')
      }
      const nav = await styleOf(page, '.rail', ['position', 'flex-direction', 'bottom'])
      if (width <= 760) {
        assert.equal(nav.position, 'fixed')
        assert.equal(nav['flex-direction'], 'row')
        assert.ok(nav.box.y + nav.box.height <= SIZES_H[width] - 12 + 0.5, `the bar 12 px above the bottom at ${width}`)
        assert.equal(Math.round(nav.box.width), Math.min(440, width - 20))
      } else {
        assert.equal(nav.position, 'sticky')
        assert.equal(Math.round(nav.box.width), 5 * rem(width))
      }
      assert.deepEqual(await overflowing(page), [], `overflow at ${width}`)
    })
  })

  await t.test('Live TV: the focus ring on a row, the dimming of distant rows and the wheel', async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.locator('.lv-ch.sel').focus()
    await page.keyboard.press('ArrowDown')
    await page.locator('.lv-ch:focus').waitFor()
    await page.waitForTimeout(400) // the ring and the lift transition in .2 s
    const ring = await styleOf(page, '.lv-ch:focus', ['box-shadow', 'transform'])
    assert.match(ring['box-shadow'], /rgba\(255, 255, 255, 0\.9\) 0px 0px 0px 3px/)
    assert.equal(ring.transform, 'matrix(1.03, 0, 0, 1.03, 0, 0)')
    await page.screenshot({ path: path.join(shots, 'live-tv-focused-row-1280x800.png') })
    const far = '.lv-row.d3'
    // the pointer off the rows: a row under it shows fully
    await page.mouse.move(0, 0)
    await settlesAt(page, far, 0.38)
    // Scrolling with a wheel marks the root "free-scroll" (the focus module's marker): distant rows show fully.
    await page.evaluate(() => document.documentElement.classList.add('free-scroll'))
    await page.waitForTimeout(400)
    await settlesAt(page, far, 1)
    await page.evaluate(() => document.documentElement.classList.remove('free-scroll'))
    await page.waitForTimeout(400)
    await settlesAt(page, '.lv-row.d4', 0.25)
  })

  await t.test('the player with its menu open', async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.locator('.lv-detail .np-play').click()
    await playing(page, undefined, 0.5)
    await page.getByRole('button', { name: 'Playback settings' }).click()
    await page.locator('.player-menu').waitFor()
    await shootAll(page, 'player-menu', async (width) => {
      const player = await styleOf(page, '.player', ['position', 'z-index', 'background-color'])
      assert.deepEqual([player.position, player['z-index']], ['fixed', '40'])
      const menu = await styleOf(page, '.player-menu', ['background-color'])
      assert.ok(menu.box.x + menu.box.width <= width, `menu inside the window at ${width}`)
      assert.ok(menu.box.width <= Math.min(400, width - 2 * rem(width)) + 0.5)
      const volume = await styleOf(page, '.volume-slider', ['display'])
      assert.equal(volume.display === 'none', width <= 760, `volume slider at ${width}: ${volume.display}`)
    })
    // Reduced motion in the open player: the loader, the video's fade and the bars stand still.
    await page.emulateMedia({ reducedMotion: 'reduce' })
    assert.deepEqual(await movingThings(page), [])
    await page.emulateMedia({ reducedMotion: 'no-preference' })
    await page.getByRole('button', { name: 'Close player' }).click()
    await page.locator('.player').waitFor({ state: 'detached' })
  })

  await t.test('Movies, a film, Series, a series', async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    for (const [section, name] of [
      ['Movies', 'movies'],
      ['Series', 'series'],
    ]) {
      await rail(page, section)
      await page.locator('.pgrid .pcard').first().waitFor({ timeout: 30000 })
      await page.locator('.pgrid-cell').first().getByRole('button', { name: 'Add to favorites' }).click()
      await page.setViewportSize({ width: 1280, height: 800 })
      // The section's search opens as a 260px field with its own fill, and closes again when left empty.
      await page.getByRole('button', { name: `Search ${section}` }).click()
      const open = await styleOf(page, '.tb-search.open', ['width'])
      const field = await styleOf(page, '.tb-search.open .tb-search-field', ['background-color'])
      assert.deepEqual([open.width, field['background-color']], ['260px', 'rgba(255, 255, 255, 0.08)'])
      await page.locator('.tb-search-field').blur()
      await page.locator('.tb-search.open').waitFor({ state: 'detached' })
      await shootAll(page, name, async (width) => {
        const pane = await styleOf(page, '.vv-detail', ['display', 'position'])
        const pills = await styleOf(page, '.vv-pills', ['display'])
        if (width >= 1000) {
          assert.deepEqual([pane.display, pane.position, pills.display], ['flex', 'fixed', 'none'])
          assert.equal(Math.round(pane.box.width), Math.round(Math.min(0.4 * width, 36 * rem(width))))
        } else assert.deepEqual([pane.display, pills.display], ['none', 'block'], `at ${width}`)
        assert.deepEqual(await overflowing(page), [], `overflow at ${width}`)
      })
      await page.locator('.pgrid .pcard').first().click()
      if (!(await page.locator('.detail-page').count())) await page.getByRole('button', { name: 'Details' }).click()
      await page.locator('.detail-page').waitFor()
      if (section === 'Series') await page.locator('.episodes .episode').first().waitFor({ timeout: 30000 })
      await shootAll(page, section === 'Movies' ? 'film-detail' : 'series-detail', async (width) => {
        const poster = await page.locator('.detail-poster').boundingBox()
        // No side pane beside the page: it reaches the main area's own right padding.
        const detail = await page.locator('.detail-page').boundingBox()
        const padding = (width <= 760 ? 1 : 2.4) * rem(width)
        assert.equal(Math.round(detail.x + detail.width), Math.round(width - padding), `page width at ${width}`)
        if (width <= 760) assert.equal(Math.round(poster.width), 120, `poster at ${width}`)
        else
          assert.ok(
            poster.width >= 12 * rem(width) - 0.5 && poster.width <= 18 * rem(width) + 0.5,
            `poster at ${width}`,
          )
        assert.deepEqual(await overflowing(page), [], `overflow at ${width}`)
      })
      await page.getByRole('button', { name: 'Back', exact: true }).click()
    }
  })

  await t.test('Favorites, Settings and the account dialog', async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    await rail(page, 'Favorites')
    await page.locator('.lv-flat .lv-ch').first().waitFor()
    await page.locator('.row-section .pcard').first().waitFor()
    await shootAll(page, 'favorites', async (width) => {
      assert.deepEqual(await overflowing(page), [], `overflow at ${width}`)
    })
    await rail(page, 'Settings')
    await page.locator('.settings .profile.active').waitFor()
    await shootAll(page, 'settings', async (width) => {
      const columns = (await styleOf(page, '.profile-grid', ['grid-template-columns']))['grid-template-columns']
      if (width <= 760) assert.equal(columns.split(' ').length, 1, `playlist grid at ${width}`)
      const add = await styleOf(page, '.settings button:has-text("Add playlist")', [
        'font-weight',
        'background-color',
        'column-gap',
      ])
      assert.deepEqual(
        [add['font-weight'], add['background-color'], add['column-gap']],
        ['500', 'rgba(255, 255, 255, 0.08)', `${0.5 * rem(width)}px`],
      )
      // The navigation's labels: hidden beside the icons, under them in the bottom bar.
      const label = await styleOf(page, '.rail-item.active .rail-label', ['font-size', 'font-weight', 'clip-path'])
      if (width <= 760) assert.deepEqual([label['font-size'], label['font-weight']], ['10.2px', '600'])
      else assert.equal(label['clip-path'], 'inset(50%)')
      assert.deepEqual(await overflowing(page), [], `overflow at ${width}`)
    })
    await page.getByRole('button', { name: 'Your account' }).first().click()
    const dialog = page.getByRole('dialog', { name: 'Your account' })
    await dialog.waitFor()
    await page.getByText(/^Devices \(1\)$/).waitFor()
    await shootAll(page, 'account-dialog', async (width) => {
      const backdrop = await styleOf(page, '.modal-backdrop', ['position', 'z-index', 'backdrop-filter'])
      assert.deepEqual(
        [backdrop.position, backdrop['z-index'], backdrop['backdrop-filter']],
        ['fixed', '30', 'blur(6px)'],
      )
      const box = await dialog.boundingBox()
      assert.ok(box.width <= Math.min(560, width - 2 * rem(width)) + 0.5, `dialog ${box.width} wide at ${width}`)
      assert.ok(box.x >= 0 && box.x + box.width <= width, `dialog inside the window at ${width}`)
      const root = rem(width)
      const input = await styleOf(page, '.code-input', ['font-size', 'text-transform'])
      assert.deepEqual([input['font-size'], input['text-transform']], [`${1.8 * root}px`, 'uppercase'])
      assert.deepEqual(await overflowing(page), [], `overflow at ${width}`)
    })
    await dialog.getByRole('button', { name: 'Close' }).click()
  })

  await t.test('reduced motion: nothing animates or transitions', async () => {
    const still = await device('look-still', { reducedMotion: 'reduce' })
    await still.page.waitForSelector('.foyer[data-door="welcome"]')
    const moving = await movingThings(still.page)
    assert.deepEqual(moving, [])
    assert.deepEqual(still.foreign, [])
  })

  await t.test('nothing came from the network', () => {
    assert.deepEqual(foreign, [])
  })
})
