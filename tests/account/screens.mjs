// The account screens as a user meets them, shared by the browser tests that drive them: Chromium
// (tests/e2e/account.test.mjs) and WebKitGTK (tests/account/webkit.mjs). The page is built for the service at its
// default address, 127.0.0.1:47131.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import path from 'node:path'

import { buildDir, startService } from './support.mjs'

export const defaultAddress = '127.0.0.1:47131'

/** What the screens say and where: the texts are the page's own. */
export const screen = {
  welcome: '.foyer[data-door="welcome"]',
  linkDoor: '.foyer[data-door="link"]',
  start: 'Start watching',
  otherDevice: 'I use Harborview on another device',
  unreachable: 'Could not reach the server. Check your internet connection.',
  errorCard: '.onboarding .error',
  tryAgain: 'Try again',
  addPlaylist: 'Add your playlist',
  // The application frame's top bar, shown on every section (Home hides the side navigation on wide windows).
  frame: '.topbar',
  topbar: '.topbar',
  settings: 'Settings',
  // Home's way to Settings: the top bar's round button.
  settingsButton: '.topbar [aria-label="Settings"]',
  yourAccount: 'Your account',
  accountDialog: '[role="dialog"][aria-label="Your account"]',
  twoDevices: 'Devices (2)',
  codeField: 'Code shown on the new device',
  thisDevice: 'Linux · Harborview app',
  unlink: 'Unlink this device',
  bigCode: '.big-code',
  noticeBar: '.notice-bar',
  sendPhone: '.send-phone',
  playlist: '.profile',
  authStorage: 'sb-127-auth-token',
  // The web manager opened from a link with a code: what the code does, and the visitor's two answers.
  managerAsks: '#from-link',
  managerAgree: 'Link this browser',
  managerDecline: 'Not now',
  managerSession: 'harborview.manage.session',
}

/** A code as the screens show it: two groups of three. */
export const shownCode = /^[A-Z0-9]{3} [A-Z0-9]{3}$/

/** The notice the tests add, and its link as the notice bar shows it. */
export const notice = {
  message: 'Planned maintenance tonight.',
  link: 'https://status.example.com/',
  shown: 'status.example.com',
}

/** Adds the notice for every device to the store at `database`. */
export function addNotice(database) {
  const r = spawnSync(
    path.join(buildDir, 'harborview-account'),
    ['--database', database, '--add-notice', notice.message, '--link', notice.link],
    { encoding: 'utf8' },
  )
  assert.equal(r.status, 0, r.stderr)
}

/** The web manager's address for an add code, as the page links it. */
export const managerLink = (code) => `http://${defaultAddress}/manage/?code=${code}`

/**
 * The service on the page's own address, 127.0.0.1:47131, for a browser whose requests cannot be rerouted; waits up
 * to three minutes while another run holds the address.
 */
export async function serviceOnDefaultAddress(database) {
  for (let waited = 0; ; waited += 2000) {
    try {
      return await startService(['--database', database], { listen: defaultAddress })
    } catch (e) {
      if (!/cannot listen/.test(String(e)) || waited >= 180_000) throw e
      await new Promise((r) => setTimeout(r, 2000))
    }
  }
}
