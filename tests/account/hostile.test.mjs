// Requests no page sends, from anyone on the network or any device account: values nested far deeper than user
// data, a column listed hundreds of times, bodies of requests that are refused anyway, numbers outside a column's
// range and malformed orders. Each gets a 4xx answer, and the service keeps serving.
//
//   ACCOUNT_STORE=sqlite node --test tests/account/hostile.test.mjs
import assert from 'node:assert/strict'
import { connect } from 'node:net'
import { after, before, describe, test } from 'node:test'

import { cleanup, startedDevice, startService, startStore } from './support.mjs'

let service, device, auth
before(async () => {
  const store = await startStore()
  service = await startService(['--database', store.database, '--start-limit', '0'])
  device = await startedDevice(service)
  auth = { Authorization: `Bearer ${device.session.access_token}`, 'Content-Type': 'application/json' }
})
after(cleanup)

async function raw(pathname, { method = 'GET', headers = {}, body } = {}) {
  const res = await fetch(service.url + pathname, { method, headers: { apikey: service.key, ...headers }, body })
  const text = await res.text()
  let json = null
  try {
    json = JSON.parse(text)
  } catch {
    // not JSON
  }
  return { status: res.status, json, text }
}

/** The service still answers, and its process is still running. */
async function stillServing() {
  assert.equal(service.child.exitCode, null, `the service ended: ${service.child.log}`)
  assert.equal((await raw('/auth/v1/user', { headers: auth })).status, 200)
}

/**
 * Sends a request head (with the Content-Length given) and none of its body, then waits for the answer's status
 * line: a service that reads the body before it answers waits for a body that never comes.
 */
function statusBeforeBody(head) {
  return new Promise((resolve, reject) => {
    const socket = connect(service.port, '127.0.0.1')
    let got = ''
    socket.setEncoding('latin1')
    socket.on('connect', () => socket.write(head.join('\r\n') + '\r\n\r\n'))
    socket.on('data', (d) => {
      got += d
      const line = /^HTTP\/1\.1 (\d{3})[^\r]*\r\n/.exec(got)
      if (line) {
        socket.destroy()
        resolve(Number(line[1]))
      }
    })
    socket.on('error', reject)
    socket.on('close', () => reject(new Error(`closed without an answer: ${JSON.stringify(got)}`)))
  })
}

/** `depth` objects, each inside the one before: {"a":{"a":…1…}}. */
const nested = (depth) => '{"a":'.repeat(depth) + '1' + '}'.repeat(depth)

describe('values nested too deeply', () => {
  test('a body nested ten thousand levels deep is refused before it is built, on every route', async () => {
    const cases = [
      ['PATCH', '/rest/v1/user_data', `{"favorites":${nested(10000)}}`, '400 PGRST102'],
      ['PATCH', '/rest/v1/user_data', `{"favorites":${nested(40)}}`, '400 PGRST102'],
      ['PATCH', '/rest/v1/user_data', `{"sources":[${'['.repeat(40)}${']'.repeat(40)}]}`, '400 PGRST102'],
      ['POST', '/rest/v1/rpc/register_device', `{"p_device_key":${nested(10000)}}`, '400 PGRST102'],
      ['POST', '/functions/v1/pair', `{"action":"start","x":${nested(10000)}}`, '400'],
      ['POST', '/auth/v1/verify', `{"token_hash":${nested(10000)}}`, '400 bad_json'],
    ]
    for (const [method, target, body, want] of cases) {
      const res = await raw(target, { method, headers: auth, body })
      assert.equal([res.status, res.json?.code].filter(Boolean).join(' '), want, `${method} ${target} ${body.length}`)
    }
    await stillServing()
  })

  test('user data as deep as the page writes it is taken', async () => {
    const change = {
      favorites: { 'u:http://a': ['1'] },
      favorites_changed: { 'u:http://a': { 1: 10 } },
      progress: { 'u:http://a:5': { position: 1, duration: 2, updated: 3, name: 'Film' } },
      sources: [{ id: 's1', name: 'A', kind: 'm3u', url: 'http://a' }],
    }
    const res = await raw('/rest/v1/user_data?select=favorites,favorites_changed,progress,sources', {
      method: 'PATCH',
      headers: { ...auth, Prefer: 'return=representation' },
      body: JSON.stringify(change),
    })
    assert.equal(res.status, 200)
    assert.deepEqual(res.json, [change])
  })
})

describe('select lists', () => {
  test('a list of hundreds of names is refused; a column named twice is given once', async () => {
    const many = await raw(`/rest/v1/user_data?select=${Array(300).fill('sources').join(',')}`, { headers: auth })
    assert.equal(many.status, 400)
    assert.equal(many.json.code, 'PGRST100')
    const twice = await raw('/rest/v1/user_data?select=sources,*,sources', { headers: auth })
    assert.equal(twice.status, 200)
    assert.deepEqual(Object.keys(twice.json[0]).sort(), [
      'favorites',
      'favorites_changed',
      'progress',
      'progress_cleared',
      'sources',
      'sources_updated',
      'updated_at',
      'user_id',
    ])
    await stillServing()
  })
})

describe('the head is judged before the body is read', () => {
  const almost2MB = 2 * 1024 * 1024 - 1
  test('a request without the key, to no route, or declaring too large a body is answered at once', async () => {
    const key = `apikey: ${service.key}`
    const bearer = `Authorization: ${auth.Authorization}`
    const head = (method, target, length, ...more) => [
      `${method} ${target} HTTP/1.1`,
      'Host: 127.0.0.1',
      'Content-Type: application/json',
      `Content-Length: ${length}`,
      ...more,
    ]
    const waits = 'Expect: 100-continue'
    const cases = [
      ['no key', head('POST', '/functions/v1/device', almost2MB), 401],
      ['a wrong key', head('POST', '/functions/v1/device', almost2MB, 'apikey: sb_publishable_wrong'), 401],
      [
        'a token that is not valid',
        head('POST', '/functions/v1/pair', almost2MB, key, 'Authorization: Bearer x.y'),
        401,
      ],
      ['no such function', head('POST', '/functions/v1/nothing', almost2MB, key), 404],
      ['no such table', head('POST', '/rest/v1/nothing', almost2MB, key), 404],
      ['user data without a session', head('PATCH', '/rest/v1/user_data', almost2MB, key), 401],
      ['a function body over its bound', head('POST', '/functions/v1/device', 100 * 1024, key, waits), 413],
      ['user data over the bound', head('PATCH', '/rest/v1/user_data', 3 * 1024 * 1024, key, bearer, waits), 413],
    ]
    for (const [what, head, status] of cases) assert.equal(await statusBeforeBody(head), status, what)
    await stillServing()
  })
})

describe('numbers outside a column’s range', () => {
  test('are refused with 400 and the stored value stays', async () => {
    const before = await raw('/rest/v1/user_data?select=progress_cleared,sources_updated', { headers: auth })
    for (const body of [
      '{"progress_cleared":1e300}',
      '{"progress_cleared":-1e300}',
      '{"progress_cleared":9223372036854775808.0}',
      '{"sources_updated":18446744073709551615}',
      '{"sources_updated":9223372036854775808}',
    ]) {
      const res = await raw('/rest/v1/user_data', { method: 'PATCH', headers: auth, body })
      assert.equal(res.status, 400, body)
      assert.equal(res.json.code, '22003', body)
    }
    assert.deepEqual(await raw('/rest/v1/user_data?select=progress_cleared,sources_updated', { headers: auth }), before)
    // The ends of the range are taken.
    const edge = await raw('/rest/v1/user_data?select=progress_cleared,sources_updated', {
      method: 'PATCH',
      headers: { ...auth, Prefer: 'return=representation' },
      body: '{"progress_cleared":-9223372036854775808,"sources_updated":9223372036854775807}',
    })
    assert.equal(edge.status, 200)
    // (as text: JSON.parse would round them)
    assert.match(edge.text, /"progress_cleared":-9223372036854775808\b/)
    assert.match(edge.text, /"sources_updated":9223372036854775807\b/)
  })
})

describe('orders', () => {
  test('a malformed order is the client’s error: 400', async () => {
    for (const order of [
      'user_id.asc.desc.nullsfirst',
      'user_id.asc.desc',
      'user_id.nullsfirst.asc',
      'user_id.asc.nullsfirst.nullslast',
      'user_id.desc.desc',
      'user_id.up',
    ]) {
      const res = await raw(`/rest/v1/user_data?select=user_id&order=${order}`, { headers: auth })
      assert.equal(res.status, 400, order)
      assert.equal(res.json.code, 'PGRST100', order)
    }
    for (const order of ['user_id', 'user_id.desc', 'user_id.nullslast', 'user_id.asc.nullsfirst,updated_at.desc']) {
      const res = await raw(`/rest/v1/user_data?select=user_id&order=${order}`, { headers: auth })
      assert.equal(res.status, 200, order)
    }
  })
})
