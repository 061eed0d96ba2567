// Refreshing a session when things go wrong on the way, through the web page's own client library: an answer that
// never reaches the page, two refreshes racing, requests in flight with the access token being replaced, and a
// sign-out meanwhile.
//
//   ACCOUNT_STORE=sqlite node --test tests/account/refresh.test.mjs
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { after, before, test } from 'node:test'

import { cleanup, startedDevice, startService, startStore } from './support.mjs'

let store, service
before(async () => {
  store = await startStore()
  service = await startService(['--database', store.database, '--start-limit', '0'])
})
after(cleanup)

/** The refresh-token grant as the client library sends it, with its answer (which the page may never see). */
async function refreshRaw(refreshToken) {
  const res = await fetch(`${service.url}/auth/v1/token?grant_type=refresh_token`, {
    method: 'POST',
    headers: { apikey: service.key, 'Content-Type': 'application/json' },
    body: JSON.stringify({ refresh_token: refreshToken }),
  })
  return { status: res.status, json: await res.json() }
}

const userWith = async (accessToken) =>
  (
    await fetch(`${service.url}/auth/v1/user`, {
      headers: { apikey: service.key, Authorization: `Bearer ${accessToken}` },
    })
  ).status

/** Moves the time a refresh token was used back by `ms`, as if that long had passed since. */
function usedEarlier(refreshToken, ms) {
  const hash = createHash('sha256').update(refreshToken).digest('hex')
  store.sql(`UPDATE refresh_tokens SET revoked_at = revoked_at - ${ms} WHERE token_hash = '${hash}'`)
}

test('a refresh whose answer was lost is repeated by the page and gives the same new session', async () => {
  const { sb, session } = await startedDevice(service)
  // The refresh reaches the service, but its answer never reaches the page (the connection dropped).
  const lost = await refreshRaw(session.refresh_token)
  assert.equal(lost.status, 200)
  // The page still holds the old tokens: its next refresh sends the used one again.
  const { data, error } = await sb.auth.refreshSession()
  assert.equal(error, null)
  assert.equal(data.session.refresh_token, lost.json.refresh_token)
  assert.equal(data.session.user.id, session.user.id)
  // The device stays signed in, its data within reach, and refreshes on from there.
  assert.equal((await sb.from('user_data').select('sources')).error, null)
  const next = await sb.auth.refreshSession()
  assert.equal(next.error, null)
  assert.notEqual(next.data.session.refresh_token, lost.json.refresh_token)
  assert.equal((await sb.auth.getUser()).error, null)
})

test('two refreshes with one token at the same moment both give the one new session', async () => {
  const { session } = await startedDevice(service)
  const answers = await Promise.all([refreshRaw(session.refresh_token), refreshRaw(session.refresh_token)])
  assert.deepEqual(
    answers.map((a) => a.status),
    [200, 200],
  )
  assert.equal(answers[0].json.refresh_token, answers[1].json.refresh_token)
})

test('a used refresh token is refused once the short while has passed; the page is then signed out', async () => {
  const { sb, session } = await startedDevice(service)
  const lost = await refreshRaw(session.refresh_token)
  assert.equal(lost.status, 200)
  usedEarlier(session.refresh_token, 11_000)
  const late = await sb.auth.refreshSession()
  assert.equal(late.error?.status, 400)
  assert.equal(late.error.code, 'refresh_token_not_found')
  assert.equal((await sb.auth.getSession()).data.session, null)
  // The new session made by the lost answer lives on.
  assert.equal(await userWith(lost.json.access_token), 200)
  assert.equal((await refreshRaw(lost.json.refresh_token)).status, 200)
})

test('requests in flight during a refresh succeed: the access token it replaces works on until it expires', async () => {
  const { sb, session } = await startedDevice(service)
  const refreshed = await sb.auth.refreshSession()
  assert.equal(refreshed.error, null)
  assert.equal(await userWith(session.access_token), 200)
  const read = await fetch(`${service.url}/rest/v1/user_data?select=sources`, {
    headers: { apikey: service.key, Authorization: `Bearer ${session.access_token}` },
  })
  assert.equal(read.status, 200)
})

test('a sign-out ends the session with every token of it, the one just used included', async () => {
  const { sb, session } = await startedDevice(service)
  const lost = await refreshRaw(session.refresh_token)
  assert.equal(lost.status, 200)
  assert.equal((await sb.auth.signOut()).error, null)
  for (const token of [session.refresh_token, lost.json.refresh_token])
    assert.equal((await refreshRaw(token)).json.code, 'refresh_token_not_found')
  for (const token of [session.access_token, lost.json.access_token]) assert.equal(await userWith(token), 401)
})
