// Signing in and linking devices in Debian's Chromium: the real embedded page from helper-host, the real account
// service (its default address 127.0.0.1:47131, which the page is built with, is routed to the test's own service).
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import { addNotice, managerLink, notice, screen, shownCode } from '../account/screens.mjs'
import {
  CHROMIUM_ARGS,
  chromium,
  deviceContext,
  startAccountService,
  startHelperHost,
  tempHome,
  waitFor,
} from './support.mjs'

test('welcome, start, linking with a code, notices, the web manager and unlinking', async (t) => {
  const home = tempHome('account')
  const database = path.join(home, 'account', 'account.sqlite3')
  const helper = await startHelperHost(home)
  let service = await startAccountService(database)
  t.after(() => {
    service.stop()
    helper.stop()
    fs.rmSync(home, { recursive: true, force: true })
  })
  addNotice(database)
  const origin = `http://127.0.0.1:${helper.port}`
  const browser = await chromium().launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS })
  t.after(() => browser.close())

  let serviceUp = true
  async function device(id) {
    const context = await deviceContext(browser, id, () => serviceUp && service)
    const page = await context.newPage()
    await page.goto(origin + '/')
    return page
  }
  const userOf = (page) =>
    page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? 'null')?.user?.id, screen.authStorage)

  // Welcome; starting while the service is down shows the reason, then starting works.
  const a = await device('device-a')
  await a.waitForSelector(screen.welcome)
  serviceUp = false
  await a.getByRole('button', { name: screen.start }).click()
  await a.getByText(screen.unreachable).waitFor()
  serviceUp = true
  await a.getByRole('button', { name: screen.start }).click()
  await a.getByRole('heading', { name: screen.addPlaylist }).waitFor()

  // The error card: registration fails while the service is stopped; "Try again" after it is back.
  service.stop()
  serviceUp = false
  await a.reload()
  await a.locator(screen.errorCard).waitFor()
  assert.equal(await a.locator('.onboarding button').innerText(), screen.tryAgain)
  service = await startAccountService(database)
  serviceUp = true
  await a.getByRole('button', { name: screen.tryAgain }).click()
  await a.getByRole('heading', { name: screen.addPlaylist }).waitFor()

  // Without a playlist the device offers its add code; the web manager claims it, and the playlist added there
  // brings the device into the application frame, where Settings lists it.
  const addCode = (
    await waitFor('the add code', async () => {
      const text = (await a.locator(`${screen.sendPhone} ${screen.bigCode}`).innerText()).trim()
      return shownCode.test(text) && text
    })
  ).replace(' ', '')
  const href = await a.locator(`${screen.sendPhone} .manage-link`).getAttribute('href')
  assert.equal(href, managerLink(addCode))
  const manager = await (await browser.newContext()).newPage()
  const link = `http://127.0.0.1:${service.port}/manage/?code=${addCode}`
  // The link says what its code does and signs in only once the visitor agrees: declined, the code stays unused.
  await manager.goto(link)
  await manager.locator(screen.managerAsks).getByText(addCode).waitFor()
  assert.equal(await manager.evaluate((key) => sessionStorage.getItem(key), screen.managerSession), null)
  assert.ok(await manager.locator('#lists').isHidden())
  await manager.getByRole('button', { name: screen.managerDecline }).click()
  await manager.locator('#code-form').waitFor()
  await manager.goto(link)
  await manager.getByRole('button', { name: screen.managerAgree }).click()
  await manager.locator('#lists').waitFor()
  await manager.selectOption('#kind', 'm3u')
  await manager.fill('#name', 'Evening news')
  await manager.fill('#url', 'http://example.com/news.m3u')
  await manager.getByRole('button', { name: 'Add', exact: true }).click()
  await manager.locator('#sources').getByText('Evening news').waitFor()
  await a.locator(screen.frame).waitFor({ timeout: 20000 })
  await a.locator(screen.settingsButton).click()
  await a.locator(screen.playlist, { hasText: 'Evening news' }).waitFor()

  // The notice is shown in the frame, closed, and stays closed.
  await a.locator(screen.noticeBar).getByText(notice.message).waitFor()
  assert.equal(await a.locator('.notice-link').innerText(), notice.shown)
  await a.locator(screen.noticeBar).getByRole('button', { name: 'Close' }).click()
  assert.equal(await a.locator(screen.noticeBar).count(), 0)

  // A second device joins with the code it shows, typed in lower case into "Your account" on the first; it gets the
  // account's playlist.
  const b = await device('device-b')
  await b.getByRole('button', { name: screen.otherDevice }).click()
  const code = (await b.locator(screen.bigCode).innerText({ timeout: 15000 })).trim()
  assert.match(code, shownCode)
  await a.locator(screen.topbar).getByRole('button', { name: screen.yourAccount }).click()
  await a.getByLabel(screen.codeField).fill(code.toLowerCase())
  assert.equal(await a.getByLabel(screen.codeField).inputValue(), code)
  await a.getByRole('button', { name: 'Add', exact: true }).click()
  await a.locator('.success').getByText(screen.thisDevice).waitFor()
  await b.locator(screen.frame).waitFor({ timeout: 30000 })
  assert.equal(await userOf(b), await userOf(a))
  // The open dialog lists the new device once it has registered, without being opened again.
  await a.locator(screen.accountDialog).getByText(screen.twoDevices).waitFor({ timeout: 15000 })
  await a.getByRole('button', { name: 'Close' }).click()
  await b.locator(screen.settingsButton).click()
  await b.locator(screen.playlist, { hasText: 'Evening news' }).waitFor()

  // Unlinking in Settings returns to Welcome; the first device stays signed in and its data still answers.
  await b.getByRole('button', { name: screen.unlink }).click()
  await b.waitForSelector(screen.welcome)
  assert.equal(await userOf(b), undefined)
  await a.locator(screen.topbar).getByRole('button', { name: screen.yourAccount }).click()
  await a.locator(screen.accountDialog).getByText(screen.twoDevices).waitFor()
  assert.ok(await userOf(a))
})
