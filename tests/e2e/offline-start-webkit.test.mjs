// A start without the account service (offline-start.mjs) in WebKitGTK, the webview the program ships with: one
// MiniBrowser session through WebKitWebDriver under Xvfb, on the page helper-host embeds, with the account service on
// the page's own address and the fake provider. While the service is stopped its address is held by a listener that
// drops every connection (the page cannot reach a service), so that no other run's service takes the address
// meanwhile and answers the page.
import { createServer } from 'node:net'
import path from 'node:path'
import { test } from 'node:test'
import { defaultAddress, serviceOnDefaultAddress } from '../account/screens.mjs'
import { offlineStart } from './offline-start.mjs'
import { journey, startServices } from './support.mjs'

test('a start without the account service and with a run-out session opens the application, in WebKitGTK', async (t) => {
  const started = await startServices(t, 'offline-start-webkit', { webkit: true })
  const { home, provider, helper, session, providerOrigin } = started
  let service = started.service
  t.after(() => service.stop())
  let holder
  t.after(() => holder?.close())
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
      holder = await holdAddress()
    },
    async startService() {
      await new Promise((resolve) => holder.close(resolve))
      holder = undefined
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

// Listens on the service's address, which the stopped service has just left, and drops every connection at once.
async function holdAddress() {
  const [host, port] = defaultAddress.split(':')
  for (let attempt = 0; ; attempt++) {
    const server = createServer((socket) => socket.resetAndDestroy())
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject)
        server.listen(Number(port), host, resolve)
      })
      return server
    } catch (e) {
      if (e.code !== 'EADDRINUSE' || attempt === 50) throw e
      await new Promise((r) => setTimeout(r, 100))
    }
  }
}
