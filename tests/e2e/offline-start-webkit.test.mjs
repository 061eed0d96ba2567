// A start without the account service (offline-start.mjs) in WebKitGTK, the webview the program ships with: one
// MiniBrowser session through WebKitWebDriver under Xvfb, on the page helper-host embeds, with the account service on
// the page's own address (stopped: a refused connection) and the fake provider.
import path from 'node:path'
import { test } from 'node:test'
import { serviceOnDefaultAddress } from '../account/screens.mjs'
import { offlineStart } from './offline-start.mjs'
import { journey, startServices } from './support.mjs'

test('a start without the account service and with a run-out session opens the application, in WebKitGTK', async (t) => {
  const started = await startServices(t, 'offline-start-webkit', { webkit: true })
  const { home, provider, helper, session, providerOrigin } = started
  let service = started.service
  t.after(() => service.stop())
  const origin = `http://127.0.0.1:${helper.port}/`
  await session.open(origin)

  const browser = {
    run: (body) => session.run(body),
    until: (what, expression, timeoutMs) => session.until(what, expression, timeoutMs),
    click: (selector, text = '') => session.clickOn(selector, text),
    async addM3uLink(name, url) {
      await session.clickOn('form.auth-card [role="tab"]', 'M3U link')
      await session.clickOn('form.auth-card label', 'Name')
      await session.type(name)
      await session.clickOn('form.auth-card label', 'Playlist link (M3U)')
      await session.type(url)
      await session.clickOn('form.auth-card button[type="submit"]', 'Add playlist')
    },
    reload: () => session.open(origin),
  }
  await offlineStart(journey(t, 'offline-start-webkit', session.screenshot), browser, {
    providerOrigin,
    async stopServices() {
      service.stop()
      provider.stop()
    },
    async startService() {
      service = await serviceOnDefaultAddress(path.join(home, 'account.sqlite3'))
    },
    async readRow(accessToken) {
      const res = await fetch(`${service.url}/rest/v1/user_data?select=favorites`, {
        headers: { apikey: service.key, Authorization: `Bearer ${accessToken}` },
      })
      return (await res.json())[0] ?? {}
    },
  })
})
