// The account screens in WebKitGTK, the webview the program ships with: Debian's MiniBrowser through WebKitWebDriver
// under Xvfb, two devices (two helper-hosts, so two origins with their own storage) and the real account service on
// the page's own address, 127.0.0.1:47131 (a WebDriver browser's requests cannot be rerouted). Driven as a user:
// arrow keys, Enter and the back key where the screens offer them, typing, and pointer clicks.
//
//   node --test tests/account/webkit.mjs        (HV_BUILD_DIR: the build folder)
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { test } from 'node:test'

import { startHelperHost } from '../e2e/support.mjs'
import { cleanups } from '../web/serve.mjs'
import { startXvfb, webkitEnv, webkitSession } from '../web/webkit.mjs'
import { addNotice, managerLink, notice, screen, serviceOnDefaultAddress, shownCode } from './screens.mjs'
import { buildDir } from './support.mjs'

const clean = cleanups()
const step = (text) => process.stdout.write(`[webkit account] ${text}\n`)

/** A device: one MiniBrowser on its own helper-host, with what a user does there. */
async function device(name, display) {
  const home = mkdtempSync(join(tmpdir(), `hv-webkit-account-${name}-`))
  clean.add(() => rmSync(home, { recursive: true, force: true }))
  const helper = await startHelperHost(home)
  clean.add(() => helper.stop())
  const session = await webkitSession(webkitEnv({ display, home, lang: 'en_US.UTF-8', build: buildDir }), clean)
  clean.add(() => session.close())
  const js = JSON.stringify
  const d = {
    session,
    origin: `http://127.0.0.1:${helper.port}`,
    open: (url) => session.open(url),
    run: (body) => session.run(body),
    key: (k) => session.key(k),
    until: (what, expression, timeoutMs) => session.until(`${name}: ${what}`, expression, timeoutMs),
    /** Waits for a button with this text, then clicks it with the pointer. */
    clickButton: (text, within = 'body') => session.clickOn(`${within} button`, text),
    /** The text (or, for a field, the label) of the focused element. */
    focused: () =>
      session.run(`const el = document.activeElement
        return el && el !== document.body ? (el.getAttribute('aria-label') || el.textContent.trim()) : ''`),
    /** The focused element: its text or label, and where it is (rail, topbar, notice, dialog, content or none). */
    at: () =>
      session.run(`const el = document.activeElement
        if (!el || el === document.body) return { label: '', where: 'none' }
        const where = el.closest('[data-nav-group="rail"]') ? 'rail' : el.closest(${js(screen.topbar)}) ? 'topbar'
          : el.closest(${js(screen.noticeBar)}) ? 'notice'
          : el.closest('[aria-modal="true"]') ? 'dialog' : 'content'
        return { label: el.getAttribute('aria-label') || el.textContent.trim(), where }`),
    /**
     * Presses arrow keys, each chosen by `choose` from where the focus is, until the focus is on `label` in `where`;
     * at most `most` keys.
     */
    async walkTo(label, where, choose, most = 12) {
      const trail = []
      for (let i = 0, at = await d.at(); ; i++, at = await d.at()) {
        if (at.label === label && at.where === where) return
        if (i === most) assert.fail(`${name}: no way by keys to "${label}" in ${where}: ${trail.join(', ')}`)
        const k = choose(at)
        trail.push(`${at.label || '(nothing)'} in ${at.where}, ${k}`)
        await session.key(k)
      }
    },
    /** By keys, as a user would, to "Your account" at the top right of the frame: up to the top bar, then right. */
    toYourAccount: () =>
      d.walkTo(screen.yourAccount, 'topbar', (at) =>
        at.where === 'rail' || at.where === 'topbar' ? 'ArrowRight' : 'ArrowUp',
      ),
    /** Presses the keys in order, then expects the focus on `label`. */
    async keysTo(keys, label) {
      for (const k of keys) await session.key(k)
      assert.equal(await d.focused(), label, `${name}: after ${keys.join(', ')}`)
    },
    type: (text) => session.type(text),
    text: (selector) => session.run(`return document.querySelector(${js(selector)})?.textContent.trim() ?? ''`),
    userId: () => session.run(`return JSON.parse(localStorage.getItem(${js(screen.authStorage)}) ?? 'null')?.user?.id`),
  }
  return d
}

test('welcome, linking with a code, the account dialog, notices, the web manager and unlinking', async () => {
  try {
    const home = mkdtempSync(join(tmpdir(), 'hv-webkit-account-'))
    clean.add(() => rmSync(home, { recursive: true, force: true }))
    const database = join(home, 'store', 'account.sqlite3')
    addNotice(database)
    let service = await serviceOnDefaultAddress(database)
    clean.add(() => service.stop())
    const display = await startXvfb(clean)
    const a = await device('a', display)
    const b = await device('b', display)

    // Welcome, by keys: the first arrow focuses "Start watching"; with the service away, Enter shows why.
    await a.open(a.origin + '/')
    await a.until('the welcome door', `document.querySelector(${JSON.stringify(screen.welcome)})`)
    service.stop()
    await a.keysTo(['ArrowDown'], screen.start)
    await a.key('Enter')
    await a.until('the unreachable sentence', `document.body.innerText.includes(${JSON.stringify(screen.unreachable)})`)
    step('start without the service: the reason is shown')
    service = await serviceOnDefaultAddress(database)
    if ((await a.focused()) !== screen.start) await a.keysTo(['ArrowDown'], screen.start)
    await a.key('Enter')
    await a.until('signed in', `document.body.innerText.includes(${JSON.stringify(screen.addPlaylist)})`)
    step('started a new account: asked for a playlist')

    // The web manager, in the second device's browser, claims the add code the first device offers beside the
    // playlist form; the playlist added there brings the first device into the application frame.
    const addCode = (
      await a.until(
        'the add code',
        `(() => { const t = document.querySelector('${screen.sendPhone} ${screen.bigCode}')?.textContent.trim() ?? ''
          return /^[A-Z0-9]{3} [A-Z0-9]{3}$/.test(t) && t })()`,
      )
    ).replace(' ', '')
    assert.equal(
      await a.run(`return document.querySelector('${screen.sendPhone} .manage-link').href`),
      managerLink(addCode),
    )
    // The link says what its code does and signs in only once the visitor agrees: declined, the code stays unused.
    const asks = `document.querySelector(${JSON.stringify(screen.managerAsks)})`
    await b.open(managerLink(addCode))
    await b.until(
      'what the code does',
      `${asks}?.hidden === false && ${asks}.textContent.includes(${JSON.stringify(addCode)})`,
    )
    assert.equal(await b.run(`return sessionStorage.getItem(${JSON.stringify(screen.managerSession)})`), null)
    assert.ok(await b.run(`return document.querySelector('#lists').hidden`))
    await b.clickButton(screen.managerDecline)
    await b.until('the sign-in forms', `!document.querySelector('#signin')?.hidden`)
    await b.open(managerLink(addCode))
    await b.clickButton(screen.managerAgree)
    await b.until('the playlists', `!document.querySelector('#lists')?.hidden`)
    await b.run(`const kind = document.querySelector('#kind')
      kind.value = 'm3u'
      kind.dispatchEvent(new Event('change', { bubbles: true }))`)
    await b.session.click('#name')
    await b.type('Evening news')
    await b.session.click('#url')
    await b.type('http://example.com/news.m3u')
    await b.key('Enter')
    await b.until('the playlist listed', `document.querySelector('#sources')?.textContent.includes('Evening news')`)
    await a.until('the frame', `document.querySelector(${JSON.stringify(screen.frame)})`, 30000)
    await a.session.click(screen.settingsButton)
    await a.until(
      'the playlist in Settings',
      `[...document.querySelectorAll('${screen.playlist}')].some((p) => p.textContent.includes('Evening news'))`,
    )
    step('the web manager claimed the add code; its playlist reached the device')

    // The notice, in the frame: shown with its link as text; it stays while the keys walk past it.
    await a.until(
      'the notice',
      `document.querySelector('${screen.noticeBar}')?.textContent.includes(${JSON.stringify(notice.message)})`,
    )
    assert.equal(await a.text('.notice-link'), notice.shown)

    // The second device shows a code on the link door; the back key returns to Welcome, and back again.
    await b.open(b.origin + '/')
    await b.until('the welcome door', `document.querySelector(${JSON.stringify(screen.welcome)})`)
    await b.keysTo(['ArrowDown', 'ArrowRight'], screen.otherDevice)
    await b.key('Enter')
    await b.until('the link door', `document.querySelector(${JSON.stringify(screen.linkDoor)})`)
    await b.key('Escape')
    await b.until('the welcome door again', `document.querySelector(${JSON.stringify(screen.welcome)})`)
    await b.clickButton(screen.otherDevice)
    const code = await b.until(
      'a code',
      `(() => { const t = document.querySelector('${screen.bigCode}')?.textContent.trim() ?? ''
        return /^[A-Z0-9]{3} [A-Z0-9]{3}$/.test(t) && t })()`,
    )
    assert.match(code, shownCode)
    assert.ok(await b.run(`return !!document.querySelector('${screen.linkDoor} svg.qr path')?.getAttribute('d')`))
    step(`the new device shows ${code}`)

    // "Your account" on the first device, by keys: up to the top bar, right to Your account, Enter; the dialog's
    // first arrow goes to Close, up and left to the code field; the code is typed in lower case and sent with Enter.
    await a.toYourAccount()
    await a.key('Enter')
    await a.until('the account dialog', `document.querySelector(${JSON.stringify(screen.accountDialog)})`)
    await a.keysTo(['ArrowDown'], 'Close')
    await a.keysTo(['ArrowUp', 'ArrowLeft'], screen.codeField)
    await a.type(code.toLowerCase())
    assert.equal(await a.run(`return document.activeElement.value`), code)
    await a.key('Enter')
    await a.until(
      'the linked device',
      `document.querySelector('.success')?.textContent.includes(${JSON.stringify(screen.thisDevice)})`,
    )
    await b.until('the new device signed in', `document.querySelector(${JSON.stringify(screen.frame)})`, 30000)
    assert.equal(await b.userId(), await a.userId())
    step('linked by the code typed in "Your account"')
    // The back key leaves the code field; arrows reach Close (right of Unlink, below the field); Enter closes.
    await a.key('Escape')
    await a.walkTo('Close', 'dialog', (at) => (at.label === screen.unlink ? 'ArrowRight' : 'ArrowDown'), 6)
    await a.key('Enter')
    await a.until('the dialog closed', `!document.querySelector('[role="dialog"]')`)

    // The second device has the account's playlist; it leaves by keys: Your account, the dialog, left from Close to
    // Unlink, Enter: Welcome.
    await b.session.click(screen.settingsButton)
    await b.until(
      'the playlist in Settings',
      `[...document.querySelectorAll('${screen.playlist}')].some((p) => p.textContent.includes('Evening news'))`,
    )
    // The notice reaches this device too, below the top bar: the keys reach its Close (down from "Your account"),
    // which closes it.
    await b.until(
      'the notice',
      `document.querySelector('${screen.noticeBar}')?.textContent.includes(${JSON.stringify(notice.message)})`,
    )
    await b.walkTo('Close', 'notice', (at) =>
      at.where === 'content'
        ? 'ArrowUp'
        : at.where === 'topbar' && at.label === screen.yourAccount
          ? 'ArrowDown'
          : 'ArrowRight',
    )
    await b.key('Enter')
    await b.until('the notice closed', `!document.querySelector('${screen.noticeBar}')`)
    await b.toYourAccount()
    await b.key('Enter')
    await b.until('the account dialog', `document.querySelector(${JSON.stringify(screen.accountDialog)})`)
    // Both devices are listed, this one marked, and the web manager's browser.
    await b.until(
      'two devices listed',
      `document.querySelector('.devices')?.previousElementSibling?.textContent === ${JSON.stringify(screen.twoDevices)}`,
    )
    assert.deepEqual(
      await b.run(`return [...document.querySelectorAll('.devices li .tag')].map((t) => t.textContent).sort()`),
      ['browser', 'this device'],
    )
    await b.keysTo(['ArrowDown'], 'Close')
    await b.keysTo(['ArrowLeft'], screen.unlink)
    await b.key('Enter')
    await b.until('the welcome door after unlinking', `document.querySelector(${JSON.stringify(screen.welcome)})`)
    assert.ok(!(await b.userId()))
    step('unlinked: back to Welcome')

    // Only that device left: the first one is still signed in and its data still answers.
    assert.ok(await a.userId())
    await a.session.click(`${screen.topbar} [aria-label="${screen.yourAccount}"]`)
    await a.until(
      'its devices',
      `document.querySelector('.devices')?.previousElementSibling?.textContent === ${JSON.stringify(screen.twoDevices)}`,
    )
    step('the first device is still signed in')
  } finally {
    await clean.run()
  }
})
