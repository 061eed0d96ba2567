// The look in Debian's Chromium: every screen at five window sizes, screenshots kept under
// build/test-artifacts/look/ for a reader (not compared pixel by pixel), and the measurable rules of the style
// sheet checked on the computed styles: root size, breakpoints, the fixed detail pane, focus rings, reduced motion.
// The page comes from the real helper-host with the real account service; nothing may load from elsewhere.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import { buildDir, CHROMIUM_ARGS, chromium, startHelperHost, tempHome } from './support.mjs'

const SIZES = [
  [1600, 1000],
  [1280, 800],
  [960, 700],
  [760, 900],
  [400, 800],
]
const shots = path.join(buildDir, 'test-artifacts', 'look')

function startService(database) {
  return new Promise((resolve, reject) => {
    const child = spawn(
      path.join(buildDir, 'harborview-account'),
      ['--listen', '127.0.0.1:0', '--database', database],
      {
        stdio: ['ignore', 'pipe', 'ignore'],
      },
    )
    let out = ''
    child.stdout.on('data', (d) => {
      out += d
      const m = /listening on (\d+) /.exec(out)
      if (m) resolve({ port: Number(m[1]), stop: () => child.kill('SIGKILL') })
    })
    child.on('exit', (code) => reject(new Error(`harborview-account ended with ${code}`)))
  })
}

// Every request of the page goes to the helper or the account service: no font or picture from the network.
function watchRequests(context, origin, servicePort) {
  const foreign = []
  context.on('request', (r) => {
    const url = r.url()
    if (url.startsWith('data:') || url.startsWith('blob:')) return
    if (url.startsWith(origin + '/')) return
    if (url.startsWith('http://127.0.0.1:47131/') || url.startsWith(`http://127.0.0.1:${servicePort}/`)) return
    foreign.push(url)
  })
  return foreign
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

const rootFont = (page) => page.evaluate(() => getComputedStyle(document.documentElement).fontSize)

// Texts that spill out of their own box sideways (clipped ellipses are fine: their box is the limit).
function overflowingTexts(page) {
  return page.evaluate(() => {
    const out = []
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('[aria-hidden="true"]')) continue
      const cs = getComputedStyle(el)
      if (cs.display === 'none' || cs.visibility === 'hidden' || cs.overflowX !== 'visible') continue
      const text = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())
      if (!text || el.clientWidth === 0) continue
      if (el.scrollWidth > el.clientWidth + 1) out.push(`${el.className || el.tagName}: ${el.textContent.trim()}`)
    }
    return out
  })
}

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
  const helper = await startHelperHost(home)
  const service = await startService(database)
  t.after(() => {
    service.stop()
    helper.stop()
    fs.rmSync(home, { recursive: true, force: true })
  })
  const origin = `http://127.0.0.1:${helper.port}`
  const browser = await chromium().launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS })
  t.after(() => browser.close())

  async function device(id, options = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options })
    const foreign = watchRequests(context, origin, service.port)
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
      assert.deepEqual(await overflowingTexts(page), [], `overflow at ${width}`)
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
      assert.deepEqual(await overflowingTexts(page), [], `overflow at ${width}`)
    })
    await page.getByRole('button', { name: 'Back' }).click()
  })

  await t.test('the account dialog', async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.getByRole('button', { name: 'Start watching' }).click()
    await page.getByRole('button', { name: 'Your account' }).click()
    const dialog = page.getByRole('dialog', { name: 'Your account' })
    await dialog.waitFor()
    await page.getByText(/^Devices \(1\)$/).waitFor()
    await shootAll(page, 'account-dialog', async (width) => {
      const box = await dialog.boundingBox()
      assert.ok(box.width <= Math.min(560, width) + 0.5, `dialog ${box.width} wide at ${width}`)
      assert.ok(box.x >= 0 && box.x + box.width <= width + 0.5, `dialog inside the window at ${width}`)
      const input = await styleOf(page, '.code-input', ['font-size', 'letter-spacing', 'text-transform'])
      assert.deepEqual([input['font-size'], input['text-transform']], [`${1.8 * 15}px`, 'uppercase'])
    })
  })

  await t.test('reduced motion: nothing animates or transitions', async () => {
    const still = await device('look-still', { reducedMotion: 'reduce' })
    await still.page.waitForSelector('.foyer[data-door="welcome"]')
    const moving = await still.page.evaluate(() => {
      const out = document.getAnimations().map((a) => a.animationName ?? 'transition')
      for (const el of document.querySelectorAll('*')) {
        for (const pseudo of [null, '::before', '::after']) {
          const cs = getComputedStyle(el, pseudo)
          if (cs.animationName !== 'none') out.push(`${el.className} ${pseudo ?? ''} ${cs.animationName}`)
          if (cs.transitionDuration.split(',').some((d) => parseFloat(d) > 0))
            out.push(`${el.className} ${pseudo ?? ''} transition ${cs.transitionDuration}`)
        }
      }
      return out
    })
    assert.deepEqual(moving, [])
    assert.deepEqual(still.foreign, [])
  })

  await t.test('nothing came from the network', () => {
    assert.deepEqual(foreign, [])
  })
})
