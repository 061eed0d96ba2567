// A store that is briefly unavailable (PostgreSQL stopped, or the SQLite file's write lock held by another process):
// the service answers 503, the page's client library keeps its session, and everything works again once the store
// is back, without restarting the service.
//
//   ACCOUNT_STORE=sqlite node --test tests/account/outage.test.mjs
import assert from 'node:assert/strict'
import { after, test } from 'node:test'

import { call, cleanup, client, startedDevice, startService, startStore } from './support.mjs'

after(cleanup)

test('a storage outage answers 503, the session is kept, and the service recovers', async () => {
  const store = await startStore()
  const service = await startService(['--database', store.database])
  const { sb, user, session } = await startedDevice(service)
  const storageKey = [...sb.storageMap.keys()].find((k) => k.endsWith('-auth-token'))
  const write = () =>
    sb.from('user_data').update({ progress_cleared: 7 }).eq('user_id', user.id).select('progress_cleared')

  const endOutage = await store.outage()
  // The refresh-token grant, which the client library retries for a while: its last answer is 503, a retryable
  // failure, so the stored session stays (an error such as 400 or 500 would sign the device out).
  const refreshed = await sb.auth.refreshSession()
  assert.equal(refreshed.error?.status, 503, JSON.stringify(refreshed.error))
  assert.equal(refreshed.error.name, 'AuthRetryableFetchError')
  assert.equal(JSON.parse(sb.storageMap.get(storageKey)).refresh_token, session.refresh_token)
  assert.equal((await sb.auth.getSession()).data.session.refresh_token, session.refresh_token)

  // A write of the synchronisation and a new account: 503 with the client's error shapes, not 500, not a success.
  const written = await write()
  assert.equal(written.status, 503, JSON.stringify(written))
  assert.equal(written.data, null)
  const started = await call(client(service), 'device', { action: 'start' })
  assert.equal(started.status, 503)
  assert.equal(started.error, 'The service is busy. Please try again.')
  if (store.kind === 'postgres') {
    // Without the database even a read (and the access token's session check) cannot be answered.
    const read = await sb.from('user_data').select('progress_cleared')
    assert.equal(read.status, 503)
  }
  assert.equal(service.child.exitCode, null, 'the service keeps running')

  await endOutage()
  // The same process serves again with the refresh token the client kept.
  const again = await sb.auth.refreshSession()
  assert.equal(again.error, null)
  assert.notEqual(again.data.session.refresh_token, session.refresh_token)
  const retried = await write()
  assert.equal(retried.error, null)
  assert.deepEqual(retried.data, [{ progress_cleared: 7 }])
  assert.equal(typeof (await call(client(service), 'device', { action: 'start' })).tokenHash, 'string')
  assert.doesNotMatch(service.child.log, / 500\n/)
})
