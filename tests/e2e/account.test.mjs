// Signing in and linking devices in Debian's Chromium: the real embedded page from helper-host, the real account
// service (its default address 127.0.0.1:47131, which the page is built with, is routed to the test's own service).
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import {
  buildDir,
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
  const notice = spawnSync(
    path.join(buildDir, 'harborview-account'),
    ['--database', database, '--add-notice', 'Planned maintenance tonight.', '--link', 'https://status.example.com/'],
    { encoding: 'utf8' },
  )
  assert.equal(notice.status, 0, notice.stderr)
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
    page.evaluate(() => JSON.parse(localStorage.getItem('sb-127-auth-token') ?? 'null')?.user?.id)

  // Welcome; starting while the service is down shows the reason, then starting works.
  const a = await device('device-a')
  await a.waitForSelector('.foyer[data-door="welcome"]')
  serviceUp = false
  await a.getByRole('button', { name: 'Start watching' }).click()
  await a.getByText('Could not reach the server. Check your internet connection.').waitFor()
  serviceUp = true
  await a.getByRole('button', { name: 'Start watching' }).click()
  await a.getByRole('button', { name: 'Sign out' }).waitFor()

  // The error card: registration fails while the service is stopped; "Try again" after it is back.
  service.stop()
  serviceUp = false
  await a.reload()
  await a.locator('.onboarding .error').waitFor()
  assert.equal(await a.locator('.onboarding button').innerText(), 'Try again')
  service = await startAccountService(database)
  serviceUp = true
  await a.getByRole('button', { name: 'Try again' }).click()
  await a.getByRole('button', { name: 'Sign out' }).waitFor()

  // The notice is shown, closed, and stays closed.
  await a.locator('.notice-bar').getByText('Planned maintenance tonight.').waitFor()
  assert.equal(await a.locator('.notice-link').innerText(), 'status.example.com')
  await a.locator('.notice-bar').getByRole('button', { name: 'Close' }).click()
  assert.equal(await a.locator('.notice-bar').count(), 0)

  // A second device joins with the code it shows, typed in lower case into "Your account" on the first.
  const b = await device('device-b')
  await b.getByRole('button', { name: 'I use Harborview on another device' }).click()
  const code = (await b.locator('.big-code').innerText({ timeout: 15000 })).trim()
  assert.match(code, /^[A-Z0-9]{3} [A-Z0-9]{3}$/)
  await a.getByRole('button', { name: 'Your account' }).click()
  await a.getByLabel('Code shown on the new device').fill(code.toLowerCase())
  assert.equal(await a.getByLabel('Code shown on the new device').inputValue(), code)
  await a.getByRole('button', { name: 'Add', exact: true }).click()
  await a.locator('.success').getByText('Linux · Harborview app').waitFor()
  await b.getByRole('button', { name: 'Sign out' }).waitFor({ timeout: 20000 })
  assert.equal(await userOf(b), await userOf(a))
  await a.getByRole('button', { name: 'Close' }).click()

  // The web manager claims the first device's add code; a playlist added there reaches both devices.
  const addCode = (
    await waitFor('the add code', async () => {
      const text = (await a.locator('.send-phone .big-code').innerText()).trim()
      return /^[A-Z0-9]{3} [A-Z0-9]{3}$/.test(text) && text
    })
  ).replace(' ', '')
  const href = await a.locator('.send-phone .manage-link').getAttribute('href')
  assert.equal(href, `http://127.0.0.1:47131/manage/?code=${addCode}`)
  const manager = await (await browser.newContext()).newPage()
  await manager.goto(`http://127.0.0.1:${service.port}/manage/?code=${addCode}`)
  await manager.locator('#lists').waitFor()
  await manager.selectOption('#kind', 'm3u')
  await manager.fill('#name', 'Evening news')
  await manager.fill('#url', 'http://example.com/news.m3u')
  await manager.getByRole('button', { name: 'Add', exact: true }).click()
  await manager.locator('#sources').getByText('Evening news').waitFor()
  await a.locator('.send-phone .success').waitFor({ timeout: 15000 })
  await a.locator('.playlist-name', { hasText: 'Evening news' }).waitFor({ timeout: 20000 })
  await b.locator('.playlist-name', { hasText: 'Evening news' }).waitFor({ timeout: 30000 })

  // Unlinking returns to Welcome.
  await b.getByRole('button', { name: 'Your account' }).click()
  await b.getByRole('button', { name: 'Unlink this device' }).click()
  await b.waitForSelector('.foyer[data-door="welcome"]')
})
