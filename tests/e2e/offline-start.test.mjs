// A start without the account service (offline-start.mjs) in Debian's Chromium: helper-host, the account service
// (the page's built-in address routed to it; a refused connection while it is stopped) and the fake provider.
import path from 'node:path'
import { test } from 'node:test'
import { offlineStart } from './offline-start.mjs'
import { addM3uLink, deviceContext, journey, startAccountService, startServices, waitFor } from './support.mjs'

test('a start without the account service and with a run-out session opens the application', async (t) => {
  const started = await startServices(t, 'offline-start')
  const { home, provider, helper, browser, providerOrigin } = started
  let service = started.service
  t.after(() => service?.stop())
  const page = await (await deviceContext(browser, 'device-offline', () => service)).newPage()
  // The publishable key, as the page sends it to the service.
  let key
  page.on('request', (r) => (key ??= r.headers().apikey))
  await page.goto(`http://127.0.0.1:${helper.port}/`)

  const browserSide = {
    run: (body) => page.evaluate(`(async () => { ${body} })()`),
    until: (what, expression, timeoutMs) => waitFor(what, () => page.evaluate(expression), timeoutMs),
    async click(selector, text) {
      const target = page.locator(selector, text === undefined ? {} : { hasText: text }).and(page.locator(':enabled'))
      await target.first().click()
    },
    addM3uLink: (name, url) => addM3uLink(page, { name, url }),
    reload: () => page.reload(),
  }
  await offlineStart(
    journey(t, 'offline-start', (file) => page.screenshot({ path: file })),
    browserSide,
    {
      providerOrigin,
      async stopServices() {
        service.stop()
        service = undefined
        provider.stop()
      },
      async startService() {
        service = await startAccountService(path.join(home, 'account.sqlite3'))
      },
      async readRow(accessToken) {
        const res = await fetch(`http://127.0.0.1:${service.port}/rest/v1/user_data?select=favorites`, {
          headers: { apikey: key, Authorization: `Bearer ${accessToken}` },
        })
        return (await res.json())[0] ?? {}
      },
    },
  )
})
