// The journey by arrow keys, Enter and the back key alone (keyboard-journey.mjs) in Debian's Chromium through
// helper-host, the account service and the fake provider's playable panel, at 1280 x 800.
import { test } from 'node:test'
import { addNotice } from '../account/screens.mjs'
import { keyboardJourney } from './keyboard-journey.mjs'
import { journey, startProgram, waitFor } from './support.mjs'

test('the journey by arrow keys, Enter and the back key alone', async (t) => {
  const { home, page, providerOrigin, dialogs } = await startProgram(t, 'keyboard', { prepare: addNotice })
  await page.setViewportSize({ width: 1280, height: 800 })
  const browser = {
    run: (body) => page.evaluate(`(async () => { ${body} })()`),
    press: (key) => page.keyboard.press(key),
    type: (text) => page.keyboard.type(text, { delay: 10 }),
    // startProgram accepts every confirmation and keeps its message.
    async confirm(key) {
      const before = dialogs.length
      await page.keyboard.press(key)
      return waitFor('the confirmation', () => dialogs.length > before && dialogs.at(-1))
    },
  }
  await keyboardJourney(
    journey(t, 'keyboard', (file) => page.screenshot({ path: file })),
    browser,
    { home, providerOrigin },
  )
})
