// The look in the program's own window: build/harborview under Xvfb at 1280 x 800 (WebKitGTK), with the real
// account service on the page's own address and the fake provider. The screens are driven through the window's
// remote inspector (the window takes no WebDriver): clicks on the buttons a user would press and
// typing into the add form. Each screen's window is kept under build/test-artifacts/window-look/ for a reader, and no
// text may overflow its box.
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import { serviceOnDefaultAddress } from '../account/screens.mjs'
import { makeFixtures } from '../web/fixtures.mjs'
import { overflowingTexts } from './look-checks.mjs'
import { buildDir, readLog, startProvider, tempHome, waitFor } from './support.mjs'
import { freePort, inspectPage, startProgram, startXvfb, windows } from './window-support.mjs'

const shots = path.join(buildDir, 'test-artifacts', 'window-look')

// What the page side of every step needs: finding a button by its text or label, clicking it as the pointer does
// (the events a click sends), typing into a field.
const HELPERS = `
  const visible = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden'
  const button = (name, within = document) =>
    [...within.querySelectorAll('button, [role="tab"]')].find(
      (b) => visible(b) && !b.disabled && (b.getAttribute('aria-label') === name || b.textContent.trim() === name),
    )
  const press = (el) => {
    if (!el) return false
    el.scrollIntoView({ block: 'nearest' })
    const box = el.getBoundingClientRect()
    const at = { bubbles: true, cancelable: true, clientX: box.x + box.width / 2, clientY: box.y + box.height / 2 }
    el.dispatchEvent(new PointerEvent('pointerdown', { ...at, pointerType: 'mouse' }))
    el.dispatchEvent(new MouseEvent('mousedown', at))
    el.focus?.()
    el.dispatchEvent(new PointerEvent('pointerup', { ...at, pointerType: 'mouse' }))
    el.dispatchEvent(new MouseEvent('mouseup', at))
    el.click()
    return true
  }
  const type = (label, value, within = document) => {
    const field = [...within.querySelectorAll('label')].find((l) => l.firstChild?.textContent.trim() === label)
      ?.querySelector('input')
    if (!field) return false
    field.focus()
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, value)
    field.dispatchEvent(new Event('input', { bubbles: true }))
    return true
  }
`

test('the look in the program window', async (t) => {
  const home = tempHome('window-look')
  fs.rmSync(shots, { recursive: true, force: true }) // only this run's pictures
  const x = await startXvfb()
  const media = makeFixtures(path.join(buildDir, 'web-fixtures'))
  const provider = await startProvider(media)
  const service = await serviceOnDefaultAddress(path.join(home, 'account.sqlite3'))
  const inspector = await freePort()
  const program = startProgram(x.display, home, {
    env: {
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspector}`,
      // No sound device here: GStreamer's fake audio sink first.
      GST_PLUGIN_FEATURE_RANK: 'fakeaudiosink:MAX',
      GST_REGISTRY: path.join(buildDir, 'gst-registry.bin'),
    },
  })
  t.after(async () => {
    program.kill('SIGKILL')
    await program.exited
    service.stop()
    provider.stop()
    x.stop()
    fs.rmSync(home, { recursive: true, force: true })
  })
  await waitFor("the page's start line", () => / page start: .*AppleWebKit/.test(readLog(home)), 60000)
  const main = await waitFor('the window', () => windows(x.display).find((l) => l.includes('1280x800')))
  const windowId = main.trim().split(' ')[0]
  const page = await inspectPage(inspector)
  t.after(() => page.close())

  // Runs `body` in the page; an element it gives comes back as true (only plain values cross).
  const run = (body) =>
    page.evaluate(
      `(() => { ${HELPERS}\nconst value = (() => { ${body} })(); return value instanceof Node || value })()`,
    )
  // Waits until `body` (run in the page) gives something truthy; gives it.
  const until = async (what, body, timeoutMs = 30000) => {
    let last
    const attempt = () =>
      run(body).catch((e) => {
        last = e
        return false
      })
    return waitFor(what, attempt, timeoutMs).catch((e) => {
      throw new Error(`${e.message}${last ? ` (last: ${last.message})` : ''}`)
    })
  }
  const click = (what, body) => until(what, `return press(${body})`)
  const clickButton = (name, within = 'document') =>
    click(`the button "${name}"`, `button(${JSON.stringify(name)}, ${within})`)
  const js = JSON.stringify

  // Shoots the window once the page has painted what it shows: fonts loaded, two frames drawn, then pictures of the
  // window until two in a row agree (the window's picture can trail the page under load; `moving`: a playing video,
  // where the last one is taken). No text may overflow its box.
  let n = 0
  const X = { env: { ...process.env, DISPLAY: x.display } }
  async function shoot(name, { moving = false } = {}) {
    await until('the fonts', `return document.fonts.status === 'loaded'`)
    await run(`window.hvFrames = 0; requestAnimationFrame(() => requestAnimationFrame(() => (window.hvFrames = 2)))`)
    await until('two frames', `return window.hvFrames === 2`)
    fs.mkdirSync(shots, { recursive: true })
    const file = path.join(shots, `${String(++n).padStart(2, '0')}-${name}.png`)
    const before = path.join(shots, `.${name}-before.png`)
    let colours = 0
    let differing = Infinity
    for (let i = 0; i < 30; i++) {
      execFileSync('import', ['-window', windowId, before], X)
      await new Promise((r) => setTimeout(r, 600))
      execFileSync('import', ['-window', windowId, file], X)
      colours = Number(execFileSync('convert', [file, '-format', '%k', 'info:']).toString())
      // compare writes the count of differing pixels on standard error and ends with 1 when there are any.
      const diff = spawnSync('compare', ['-metric', 'AE', '-fuzz', '4%', before, file, 'null:'])
      differing = Number(diff.stderr.toString().trim().split(' ')[0])
      if (colours > 50 && (moving || differing < 1280 * 8)) break
    }
    fs.rmSync(before, { force: true })
    const size = execFileSync('convert', [file, '-format', '%wx%h', 'info:']).toString()
    assert.equal(size, '1280x800', `${name}: the window's picture`)
    assert.ok(colours > 50, `${name}: only ${colours} colours in the window`)
    assert.ok(moving || differing < 1280 * 8, `${name}: the window kept changing (${differing} pixels)`)
    assert.deepEqual(await page.evaluate(`(${overflowingTexts})()`), [], `${name}: text overflowing its box`)
  }

  // The side navigation's section; Home has none on a window this wide, its Live TV tile leads on.
  async function section(label) {
    const rail = `document.querySelector('nav[aria-label="Main"]')`
    if (!(await run(`return !!button(${js(label)}, ${rail})`)))
      await click('the Live TV tile', `document.querySelector('[data-focus-id="tile:live"]')`)
    await clickButton(label, rail)
  }

  await t.test('Welcome: the page at 1280 x 800 with the four Outfit weights', async () => {
    await until('Welcome', `return document.querySelector('.foyer[data-door="welcome"]')`, 60000)
    const look = await run(`
      ;['300', '400', '500', '600'].forEach((w) => document.fonts.load(w + ' 20px Outfit'))
      return [innerWidth, innerHeight, getComputedStyle(document.documentElement).fontSize,
        getComputedStyle(document.body).backgroundColor]`)
    assert.deepEqual(look, [1280, 800, '15px', 'rgb(29, 30, 44)'])
    const weights = await until(
      'the four Outfit weights',
      `const loaded = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Outfit' && f.status === 'loaded')
       return loaded.length === 4 && loaded.map((f) => f.weight).sort().join(' ')`,
    )
    assert.equal(weights, '300 400 500 600')
    await shoot('welcome')
  })

  await t.test('Link with a code', async () => {
    await clickButton('I use Harborview on another device')
    await until(
      'the code',
      `return [...document.querySelectorAll('.big-code')].some((c) => /^[A-Z0-9]{3} [A-Z0-9]{3}$/.test(c.textContent))`,
    )
    await shoot('link-code')
    await clickButton('Back')
  })

  await t.test('the add screen', async () => {
    await clickButton('Start watching')
    await until('the add form', `return document.querySelector('.add-row form.auth-card')`)
    await until(
      'the browser-add code',
      `return /^[A-Z0-9]{3} [A-Z0-9]{3}$/.test(document.querySelector('.send-phone .big-code')?.textContent)`,
    )
    await shoot('add-screen')
  })

  await t.test('Home', async () => {
    const form = `document.querySelector('form.auth-card')`
    await clickButton('Xtream Codes', form)
    for (const [label, value] of [
      ['Name', 'Harbour TV'],
      ['Server address', `http://127.0.0.1:${provider.port}/tv`],
      ['Username', 'viewer'],
      ['Password', 'secret'],
    ])
      await until(`the field ${label}`, `return type(${js(label)}, ${js(value)}, ${form})`)
    await clickButton('Add playlist', form)
    await until('the home cards', `return document.querySelector('.home .hm-card')`, 60000)
    await until('the poster shelf', `return document.querySelector('.hm-shelf-poster .pcard')`, 60000)
    await shoot('home')
  })

  await t.test('Live TV: groups, channels and the fixed detail pane; a focused row', async () => {
    await click('the Live TV tile', `document.querySelector('[data-focus-id="tile:live"]')`)
    await until('the channels', `return document.querySelectorAll('.lv-ch').length > 2`)
    await click('a channel', `document.querySelectorAll('.lv-ch:not(.sel)')[1]`)
    await until('the selected channel', `return document.querySelector('.lv-ch.sel')`)
    await click('the star', `button('Add to favorites', document.querySelector('.lv-row'))`)
    await until('the star on', `return !!button('Remove from favorites', document.querySelector('.lv-row'))`)
    const pane = await run(`const b = document.querySelector('.lv-detail').getBoundingClientRect()
      return [getComputedStyle(document.querySelector('.lv-detail')).position, b.width, b.x + b.width,
        getComputedStyle(document.querySelector('.lv-groups')).display]`)
    assert.deepEqual(pane, ['fixed', 512, 1280, 'flex'])
    await shoot('live-tv')
    // A focused row (the arrow keys' focus; in this window an arrow key from the selected row leads elsewhere, which
    // the navigation's owners follow up): the row after the selected one takes the focus.
    const focused = await run(`const row = document.querySelector('.lv-ch.sel').closest('.lv-row').nextElementSibling
      row.querySelector('.lv-ch').focus()
      return document.activeElement.matches('.lv-ch:not(.sel)') || document.activeElement.className`)
    assert.equal(focused, true)
    await new Promise((r) => setTimeout(r, 300))
    // The ring grows in over .2 s.
    const ring = await until(
      'the ring',
      `const shadow = getComputedStyle(document.activeElement).boxShadow
      return shadow.includes(' 0px 0px 0px 3px') && shadow`,
      5000,
    )
    assert.match(ring, /rgba\(255, 255, 255, 0\.9\d*\) 0px 0px 0px 3px/)
    await shoot('live-tv-focused-row')
  })

  await t.test('the player with its menu open', async () => {
    await click('play', `document.querySelector('.lv-detail .np-play')`)
    await until(
      'the picture playing',
      `const v = document.querySelector('.player video[data-started]'); return v && v.currentTime > 0.5`,
      60000,
    )
    await clickButton('Playback settings')
    await until('the menu over the controls', `return document.querySelector('.player:not(.idle) .player-menu')`)
    await shoot('player-menu', { moving: true })
    await clickButton('Close player')
    await until('the player gone', `return !document.querySelector('.player')`)
  })

  for (const [label, name] of [
    ['Movies', 'film'],
    ['Series', 'series'],
  ]) {
    await t.test(`${label} and a ${name}'s page`, async () => {
      await section(label)
      await until('the posters', `return document.querySelector('.pgrid .pcard')`)
      await shoot(label.toLowerCase())
      // A click selects a poster, a click on the selected one opens its page.
      await click('the first poster', `document.querySelector('.pgrid .pcard')`)
      await new Promise((r) => setTimeout(r, 300))
      if (!(await run(`return !!document.querySelector('.detail-page')`)))
        await click('the first poster', `document.querySelector('.pgrid .pcard')`)
      await until('the page', `return document.querySelector('.detail-page')`)
      if (label === 'Series') await until('the episodes', `return document.querySelector('.episodes .episode')`)
      // No side pane beside a film's or a series' page: it has the width of the window, less the page's margin.
      const right = await run(`return document.querySelector('.detail-page').getBoundingClientRect().right`)
      assert.equal(Math.round(right), 1280 - 2.4 * 15)
      await shoot(`${name}-detail`)
      await clickButton('Back')
    })
  }

  await t.test('Favorites, Settings and the account dialog', async () => {
    await section('Favorites')
    await until('the favourite channel', `return document.querySelector('.lv-flat .lv-ch')`)
    await shoot('favorites')
    await section('Settings')
    await until('the playlist', `return document.querySelector('.settings .profile.active')`)
    const add = await run(`const b = button('Add playlist'), cs = getComputedStyle(b)
      return [b.className, cs.fontWeight, cs.backgroundColor, cs.columnGap]`)
    assert.deepEqual(add, ['btn ghost', '500', 'rgba(255, 255, 255, 0.08)', '7.5px'])
    await shoot('settings')
    await clickButton('Your account')
    await until(
      'the dialog',
      `return document.querySelector('[role="dialog"][aria-label="Your account"], [role="dialog"]')`,
    )
    await until(
      'the device list',
      `return [...document.querySelectorAll('*')].some((e) => e.textContent === 'Devices (1)')`,
    )
    await shoot('account-dialog')
    await clickButton('Close', `document.querySelector('[role="dialog"]')`)
  })

  assert.equal(program.exitCode, null, program.output)
})
