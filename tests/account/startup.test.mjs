// Two service processes started at the same moment on a new, empty database both make it ready and serve: the
// tables are created by one process at a time (on PostgreSQL, two sessions creating one table at once otherwise
// collide on the catalogue), and both use the one signing secret stored first.
//
//   ACCOUNT_STORE=postgres node --test tests/account/startup.test.mjs
import assert from 'node:assert/strict'
import { after, test } from 'node:test'

import { call, cleanup, client, startService, startStore } from './support.mjs'

after(cleanup)

test('two processes starting together on a fresh database both serve one store', async () => {
  const store = await startStore()
  for (let round = 0; round < 20; round++) {
    const database = store.another(`fresh_${round}`)
    const [one, two] = await Promise.all([0, 1].map(() => startService(['--database', database])))
    // An account started through one process signs in through the other: one store, one signing secret.
    const { tokenHash } = await call(client(one), 'device', { action: 'start' })
    const other = client(two)
    const { data, error } = await other.auth.verifyOtp({ token_hash: tokenHash, type: 'email' })
    assert.equal(error, null, `round ${round}`)
    assert.equal((await client(one).auth.getUser(data.session.access_token)).error, null)
    for (const service of [one, two]) service.child.kill('SIGKILL')
  }
})
