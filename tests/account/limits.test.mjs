// Per-address limits: new accounts and pairing codes (--start-limit, counted across processes in the store), and
// the client address behind a balancer (--trusted-proxy: X-Forwarded-For is believed only from such a peer).
//
//   ACCOUNT_STORE=sqlite node --test tests/account/limits.test.mjs
import assert from 'node:assert/strict'
import { connect } from 'node:net'
import { after, before, describe, test } from 'node:test'

import { call, cleanup, client, startedDevice, startService, startStore } from './support.mjs'

const tooMany = 'Too many requests from this address. Please wait a few minutes and try again.'
let store
before(async () => {
  store = await startStore()
})
after(cleanup)

/** Two service processes on a new, empty database of the test's store. */
async function services(name, args) {
  const database = store.another(name)
  const first = await startService(['--database', database, ...args])
  return [first, await startService(['--database', database, ...args])]
}

/**
 * Sends `count` function calls, spread over the services, each held back by its body's last byte until all have
 * been sent, then released at once; resolves with their statuses.
 */
async function releasedTogether(svcs, count, name, body) {
  const text = JSON.stringify(body)
  const calls = Array.from({ length: count }, (_, i) => {
    const svc = svcs[i % svcs.length]
    const socket = connect(svc.port, '127.0.0.1')
    socket.setEncoding('latin1')
    let got = ''
    const status = new Promise((resolve, reject) => {
      socket.on('data', (d) => (got += d))
      socket.on('end', () => resolve(Number(/^HTTP\/1\.1 (\d{3})/.exec(got)?.[1])))
      socket.on('error', reject)
    })
    const sent = new Promise((resolve) =>
      socket.on('connect', () =>
        socket.write(
          [
            `POST /functions/v1/${name} HTTP/1.1`,
            'Host: 127.0.0.1',
            `apikey: ${svc.key}`,
            'Content-Type: application/json',
            `Content-Length: ${text.length}`,
            'Connection: close',
            '',
            text.slice(0, -1),
          ].join('\r\n'),
          resolve,
        ),
      ),
    )
    return { socket, sent, status }
  })
  await Promise.all(calls.map((c) => c.sent))
  await new Promise((r) => setTimeout(r, 500)) // the services read the heads and wait for the last bytes
  for (const c of calls) c.socket.write(text.slice(-1))
  return Promise.all(calls.map((c) => c.status))
}

const tally = (statuses) => statuses.reduce((t, s) => ({ ...t, [s]: (t[s] ?? 0) + 1 }), {})

const startDevice = (svc, headers) => call(client(svc, headers), 'device', { action: 'start' })
const startJoinCode = (svc, headers) =>
  call(client(svc, headers), 'pair', { action: 'start', mode: 'join', deviceName: 'TV' })

describe('starts of accounts and pairing codes', () => {
  test('an address gets 429 after the limit of device starts and codes, counted by every process', async () => {
    const [one, two] = await services('starts', ['--start-limit', '4'])
    const { sb } = await startedDevice(one) // 1
    assert.ok((await startJoinCode(two)).code) // 2
    assert.ok((await call(sb, 'pair', { action: 'start', mode: 'add' })).code) // 3: also the account's first
    assert.ok((await startDevice(two)).tokenHash) // 4
    for (const [what, answer] of [
      ['device start', await startDevice(one)],
      ['join code', await startJoinCode(two)],
      ['add code', await call(sb, 'pair', { action: 'start', mode: 'add' })],
    ]) {
      assert.equal(answer.status, 429, what)
      assert.equal(answer.error, tooMany, what)
    }
    // What is not a start stays open: the signed-in device still reads its data.
    assert.equal((await sb.from('user_data').select('sources')).error, null)
  })

  test('--start-limit 0 turns the limit off', async () => {
    const [one] = await services('unlimited', ['--start-limit', '0'])
    for (let i = 0; i < 12; i++) assert.ok((await startDevice(one)).tokenHash)
  })
})

describe('the client address behind a balancer', () => {
  const from = (address) => ({ 'X-Forwarded-For': address })

  test('from a trusted proxy each forwarded address has its own limit, and prepending cannot dodge it', async () => {
    const [balanced] = await services('trusted', ['--start-limit', '2', '--trusted-proxy', '127.0.0.1'])
    const cases = [
      ['203.0.113.1', true],
      ['203.0.113.1', true],
      ['203.0.113.1', false],
      ['203.0.113.2', true], // another client behind the same balancer
      ['203.0.113.9, 203.0.113.1', false], // the client wrote the left part; the balancer added the right one
      ['198.51.100.7, 203.0.113.3', true],
      ['2001:db8::5', true],
      ['2001:db8:0::5', true], // the same address written another way
      ['2001:db8::5', false],
    ]
    for (const [forwarded, allowed] of cases) {
      const answer = await startDevice(balanced, from(forwarded))
      assert.equal(answer.status === undefined, allowed, `${forwarded}: ${JSON.stringify(answer)}`)
      if (!allowed) assert.equal(answer.status, 429)
    }
  })

  test('wrong codes are counted per forwarded address', async () => {
    const [balanced] = await services('trusted_codes', ['--trusted-proxy', '127.0.0.1'])
    const signIn = (address) =>
      call(client(balanced, from(address)), 'manage', { action: 'signin', deviceId: 'NOPE2345', key: 'WRONGKEY' })
    for (let i = 0; i < 10; i++) assert.equal((await signIn('192.0.2.10')).status, 401)
    assert.equal((await signIn('192.0.2.10')).status, 429)
    assert.equal((await signIn('192.0.2.11')).status, 401)
  })

  test('without --trusted-proxy the header is ignored: the peer is counted', async () => {
    const [direct, second] = await services('untrusted', ['--start-limit', '2'])
    assert.ok((await startDevice(direct, from('203.0.113.1'))).tokenHash)
    assert.ok((await startDevice(second, from('203.0.113.2'))).tokenHash)
    assert.equal((await startDevice(direct, from('203.0.113.3'))).status, 429)
    // A proxy that is not the peer is not trusted either.
    const [elsewhere] = await services('other_proxy', ['--start-limit', '1', '--trusted-proxy', '10.0.0.2'])
    assert.ok((await startDevice(elsewhere, from('203.0.113.4'))).tokenHash)
    assert.equal((await startDevice(elsewhere, from('203.0.113.5'))).status, 429)
  })
})

// Requests released at the same moment, on two processes: none may pass a check that the others' counts would fail.
describe('requests arriving together', () => {
  test('starts arriving together are checked and counted in one step: exactly the limit are made', async () => {
    const svcs = await services('starts_together', ['--start-limit', '10'])
    assert.deepEqual(tally(await releasedTogether(svcs, 100, 'device', { action: 'start' })), { 200: 10, 429: 90 })
  })

  test('wrong keys arriving together: only as many as the limit are tried', async () => {
    const svcs = await services('codes_together', [])
    const body = { action: 'signin', deviceId: 'NOPE2345', key: 'WRONGKEY' }
    assert.deepEqual(tally(await releasedTogether(svcs, 100, 'manage', body)), { 401: 10, 429: 90 })
  })
})
