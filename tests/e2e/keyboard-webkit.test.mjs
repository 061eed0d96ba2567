// The journey by arrow keys, Enter and the back key alone (keyboard-journey.mjs) in WebKitGTK, the webview the
// program ships with: one MiniBrowser session through WebKitWebDriver under Xvfb, with a 1280 x 800 viewport, on the
// page helper-host embeds, the account service on the page's own address and the fake provider's playable panel.
// The keys are real key events of the window (WebDriver actions).
import { test } from 'node:test'
import { addNotice } from '../account/screens.mjs'
import { keyboardJourney } from './keyboard-journey.mjs'
import { journey, startServices } from './support.mjs'

test('the journey by arrow keys, Enter and the back key alone, in WebKitGTK', async (t) => {
  const { home, helper, session, providerOrigin } = await startServices(t, 'keyboard-webkit', {
    prepare: addNotice,
    webkit: true,
  })
  await session.open(`http://127.0.0.1:${helper.port}/`)
  await session.viewport(1280, 800)
  const browser = {
    run: (body) => session.run(body),
    press: (key) => session.key(key),
    type: (text) => session.type(text),
    // A confirmation holds the key that opened it until it is answered.
    async confirm(key) {
      const pressed = session.key(key)
      const message = await session.acceptDialog()
      await pressed
      return message
    },
  }
  await keyboardJourney(journey(t, 'keyboard-webkit', session.screenshot), browser, { home, providerOrigin })
})
