// The account service's contract, through the web page's own client library (supabase-js) against a real service
// process on a real store: ACCOUNT_STORE=sqlite (default) or postgres (a throwaway cluster).
//
//   ACCOUNT_STORE=sqlite node --test tests/account/contract.test.mjs
import assert from 'node:assert/strict'
import { createHmac } from 'node:crypto'
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, describe, test } from 'node:test'

import {
  buildDir,
  call,
  cleanup,
  client,
  startedDevice as signedInDevice,
  startService,
  startStore,
  tempDir,
} from './support.mjs'

let store, service, second, subtitles

before(async () => {
  store = await startStore()
  subtitles = tempDir('subtitles')
  const files = {
    'Night Drive.S01E02.en.srt': '1\n00:00:01,000 --> 00:00:02,000\nHello\n',
    'Night Drive.S01E02.de.sdh.srt': '1\n00:00:01,000 --> 00:00:02,000\nHallo\n',
    'Night Drive.S01E03.en.srt': 'x',
    'Blue Hour (2019).fr.srt': 'y',
    'notes.txt': 'z',
  }
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(subtitles, name), text)
  fs.writeFileSync(path.join(path.dirname(subtitles), 'secret.srt'), 'outside')
  // Every test starts accounts from this one address: the start limit is raised (tests/account/limits.test.mjs).
  const many = ['--start-limit', '100000']
  service = await startService(['--database', store.database, ...many])
  // A second process on the same store, with a folder of subtitles.
  second = await startService(['--database', store.database, '--subtitles', subtitles, ...many])
})
after(cleanup)

/** A new device account, signed in. */
const startedDevice = (svc = service) => signedInDevice(svc)

async function raw(pathname, { method = 'GET', headers = {}, body } = {}) {
  const res = await fetch(service.url + pathname, {
    method,
    headers: { apikey: service.key, ...headers },
    body,
  })
  const text = await res.text()
  let json = null
  try {
    json = JSON.parse(text)
  } catch {
    // not JSON
  }
  return { status: res.status, json, text, headers: res.headers }
}

const COLUMNS = 'favorites, favorites_changed, progress, progress_cleared, sources, sources_updated, updated_at'

describe('accounts and sessions', () => {
  test('a device start gives a one-time token that signs in once', async () => {
    const sb = client(service)
    const { tokenHash } = await call(sb, 'device', { action: 'start' })
    const first = await sb.auth.verifyOtp({ token_hash: tokenHash, type: 'email' })
    assert.equal(first.error, null)
    const { data: user } = await sb.auth.getUser()
    assert.equal(user.user.id, first.data.session.user.id)
    assert.match(user.user.email, /@/)
    const again = await client(service).auth.verifyOtp({ token_hash: tokenHash, type: 'email' })
    assert.equal(again.data.session, null)
    assert.equal(again.error.status, 403)
  })

  test('every device start makes a new account, whatever its hardware id', async () => {
    const a = await startedDevice()
    const b = await startedDevice()
    assert.notEqual(a.user.id, b.user.id)
  })

  test('a refresh gives new tokens; a global sign-out ends every session and the old refresh token', async () => {
    const { sb, session } = await startedDevice()
    const refreshed = await sb.auth.refreshSession()
    assert.equal(refreshed.error, null)
    assert.notEqual(refreshed.data.session.refresh_token, session.refresh_token)
    // Used again at once (as when the answer was lost), it gives the same new session; refused after a short while
    // (tests/account/refresh.test.mjs).
    const reused = await client(service).auth.refreshSession({ refresh_token: session.refresh_token })
    assert.equal(reused.data.session?.refresh_token, refreshed.data.session.refresh_token)
    const newest = refreshed.data.session
    assert.equal((await sb.auth.signOut({ scope: 'global' })).error, null)
    assert.equal((await sb.auth.getSession()).data.session, null)
    const after = await client(service).auth.refreshSession({ refresh_token: newest.refresh_token })
    assert.ok(after.error)
    assert.equal(after.error.status, 400)
    const first = await client(service).auth.refreshSession({ refresh_token: session.refresh_token })
    assert.equal(first.error?.status, 400, 'the used one too, within its short while')
    const old = await raw('/auth/v1/user', { headers: { Authorization: `Bearer ${newest.access_token}` } })
    assert.equal(old.status, 401)
  })

  test('a local sign-out ends only that session', async () => {
    const { sb, session } = await startedDevice()
    const other = client(service)
    await other.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token })
    const { data } = await other.auth.refreshSession()
    assert.ok(data.session)
    // `sb` still holds the first (now rotated) session; sign in a second session of the same user through a code.
    const { code, secret } = await call(client(service), 'pair', { action: 'start', mode: 'join', deviceName: 'Two' })
    assert.equal((await call(other, 'pair', { action: 'approve', code })).deviceName, 'Two')
    const joiner = client(service)
    const polled = await call(joiner, 'pair', { action: 'poll', code, secret })
    await joiner.auth.verifyOtp({ token_hash: polled.tokenHash, type: 'email' })
    assert.equal((await other.auth.signOut({ scope: 'local' })).error, null)
    assert.equal((await joiner.auth.getUser()).error, null, 'the other session lives on')
    void sb
  })

  test('forged, tampered, expired and wrongly signed tokens get 401', async () => {
    const { session } = await startedDevice()
    const [h, p] = session.access_token.split('.')
    const payload = JSON.parse(Buffer.from(p, 'base64url'))
    const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url')
    const sign = (head, body, secret) =>
      `${head}.${body}.${createHmac('sha256', secret).update(`${head}.${body}`).digest('base64url')}`
    const secret = store.sql("SELECT value FROM settings WHERE name = 'jwt_secret'")
    assert.ok(secret.length > 20)
    const tokens = {
      tampered: `${h}.${b64({ ...payload, sub: '00000000-0000-4000-8000-000000000000' })}.${session.access_token.split('.')[2]}`,
      'other secret': sign(h, p, 'not the secret'),
      'alg none': `${b64({ alg: 'none', typ: 'JWT' })}.${p}.`,
      expired: sign(h, b64({ ...payload, exp: Math.floor(Date.now() / 1000) - 10 }), secret),
      garbage: 'abc.def',
    }
    for (const [name, token] of Object.entries(tokens)) {
      for (const target of ['/auth/v1/user', '/rest/v1/user_data?select=user_id']) {
        const res = await raw(target, { headers: { Authorization: `Bearer ${token}` } })
        assert.equal(res.status, 401, `${name} on ${target}`)
        assert.equal(typeof res.json.message, 'string')
      }
    }
    const good = sign(h, p, secret)
    assert.equal((await raw('/auth/v1/user', { headers: { Authorization: `Bearer ${good}` } })).status, 200)
  })

  test('a wrong publishable key is refused', async () => {
    const res = await fetch(`${service.url}/rest/v1/notices?select=id`, { headers: { apikey: 'sb_publishable_wrong' } })
    assert.equal(res.status, 401)
  })
})

describe('user data', () => {
  test('the row exists from the start; a conditional update matches only the version read', async () => {
    const { sb, user } = await startedDevice()
    const { data: row, error } = await sb.from('user_data').select(COLUMNS).eq('user_id', user.id).maybeSingle()
    assert.equal(error, null)
    assert.deepEqual(
      { ...row, updated_at: typeof row.updated_at },
      {
        favorites: {},
        favorites_changed: {},
        progress: {},
        progress_cleared: 0,
        sources: [],
        sources_updated: 0,
        updated_at: 'string',
      },
    )
    const single = await sb.from('user_data').select('updated_at').single()
    assert.equal(single.data.updated_at, row.updated_at)
    const change = {
      favorites: { 'u:http://a': ['1'] },
      favorites_changed: { 'u:http://a': { 1: 10 } },
      progress: { 'u:http://a:5': { position: 1, duration: 2, updated: 3, name: 'Film' } },
      progress_cleared: 0,
      sources: [{ id: 's1', name: 'A', kind: 'm3u', url: 'http://a' }],
      sources_updated: 1700000000000,
      updated_at: new Date().toISOString(),
    }
    const first = await sb
      .from('user_data')
      .update(change)
      .eq('user_id', user.id)
      .eq('updated_at', row.updated_at)
      .select('user_id')
    assert.equal(first.error, null)
    assert.deepEqual(first.data, [{ user_id: user.id }])
    const stale = await sb
      .from('user_data')
      .update({ ...change, sources: [] })
      .eq('user_id', user.id)
      .eq('updated_at', row.updated_at)
      .select('user_id')
    assert.equal(stale.error, null)
    assert.deepEqual(stale.data, [], 'no row with a stale version')
    const { data: now } = await sb.from('user_data').select(COLUMNS).maybeSingle()
    assert.deepEqual(now, change)
  })

  test('wrong types, unknown columns and bad filters get JSON errors', async () => {
    const { sb, user } = await startedDevice()
    const cases = [
      [{ favorites: [1] }, '22P02'],
      [{ sources: {} }, '22P02'],
      [{ sources_updated: 'soon' }, '22P02'],
      [{ updated_at: 5 }, '22P02'],
      [{ owner: 'x' }, 'PGRST204'],
      [{ user_id: 'someone-else' }, '42501'],
    ]
    for (const [change, code] of cases) {
      const { error } = await sb.from('user_data').update(change).eq('user_id', user.id).select('user_id')
      assert.equal(error?.code, code, JSON.stringify(change))
    }
    const bad = await sb.from('user_data').select('nope')
    assert.equal(bad.error.code, '42703')
    const op = await sb.from('user_data').select('user_id').gt('sources_updated', 1)
    assert.equal(op.error.code, 'PGRST100')
  })

  test('one account can neither read nor change nor delete another account’s rows, devices or codes', async () => {
    const a = await startedDevice()
    const b = await startedDevice()
    await a.sb.rpc('register_device', { p_device_key: 'key-a', p_name: 'A', p_platform: 'mac' })
    const rows = await b.sb.from('user_data').select('updated_at').eq('user_id', a.user.id)
    assert.deepEqual(rows.data, [])
    const upd = await b.sb.from('user_data').update({ sources_updated: 5 }).eq('user_id', a.user.id).select('user_id')
    assert.deepEqual(upd.data, [])
    const aDevices = (await a.sb.from('devices').select('id')).data
    assert.equal(aDevices.length, 1)
    assert.deepEqual((await b.sb.from('devices').select('id').eq('id', aDevices[0].id)).data, [])
    await b.sb.from('devices').delete().eq('id', aDevices[0].id)
    assert.equal((await a.sb.from('devices').select('id')).data.length, 1)
    const { data: aRow } = await a.sb.from('user_data').select('sources_updated').single()
    assert.equal(aRow.sources_updated, 0)
    // An "add" code of A cannot be approved as a join code by B.
    const add = await call(a.sb, 'pair', { action: 'start', mode: 'add', deviceName: 'A' })
    const approve = await call(b.sb, 'pair', { action: 'approve', code: add.code })
    assert.equal(approve.status, 404)
    assert.equal((await call(a.sb, 'pair', { action: 'poll', code: add.code, secret: 'wrong' })).status, 'expired')
    // Notices and tables of nobody are closed to callers without a session.
    const anon = await raw('/rest/v1/user_data?select=user_id', { headers: { Authorization: `Bearer ${service.key}` } })
    assert.equal(anon.status, 401)
  })
})

describe('devices and notices', () => {
  test('register_device records this device once; the list is newest first; removal unlinks', async () => {
    const { sb } = await startedDevice()
    for (const [key, name, platform] of [
      ['k1', 'Linux · Harborview app', 'mac'],
      ['k2', 'Browser', 'manage'],
      ['k1', 'Linux · Harborview app (renamed)', 'mac'],
    ]) {
      const { error } = await sb.rpc('register_device', { p_device_key: key, p_name: name, p_platform: platform })
      assert.equal(error, null)
      await new Promise((r) => setTimeout(r, 5))
    }
    const { data, error } = await sb
      .from('devices')
      .select('id, device_key, name, platform, last_seen')
      .order('last_seen', { ascending: false })
    assert.equal(error, null)
    assert.deepEqual(
      data.map((d) => [d.device_key, d.name, d.platform]),
      [
        ['k1', 'Linux · Harborview app (renamed)', 'mac'],
        ['k2', 'Browser', 'manage'],
      ],
    )
    const { error: delError } = await sb.from('devices').delete().eq('id', data[1].id)
    assert.equal(delError, null)
    assert.deepEqual((await sb.from('devices').select('device_key')).data, [{ device_key: 'k1' }])
    const bad = await sb.rpc('register_device', { p_device_key: 5, p_name: 'x', p_platform: 'mac' })
    assert.equal(bad.error.code, '22P02')
  })

  test('notices come newest first, limited', async () => {
    const add = (message, extra = []) => {
      const r = spawnSync(
        path.join(buildDir, 'harborview-account'),
        ['--database', store.database, '--add-notice', message, ...extra],
        {
          encoding: 'utf8',
        },
      )
      assert.equal(r.status, 0, r.stderr)
      return Number(r.stdout.trim())
    }
    const ids = []
    for (let i = 0; i < 22; i++) ids.push(add(`Notice ${i}`))
    ids.push(add('For phones', ['--platforms', '["ios"]', '--link', 'https://example.com/']))
    const { sb } = await startedDevice()
    const { data, error } = await sb
      .from('notices')
      .select('id, message, link, platforms')
      .order('id', { ascending: false })
      .limit(20)
    assert.equal(error, null)
    assert.equal(data.length, 20)
    assert.deepEqual(data[0], {
      id: ids.at(-1),
      message: 'For phones',
      link: 'https://example.com/',
      platforms: ['ios'],
    })
    assert.deepEqual(data[1], { id: ids.at(-2), message: 'Notice 21', link: null, platforms: null })
    assert.ok(data.every((n, i) => i === 0 || n.id < data[i - 1].id))
  })
})

describe('linking', () => {
  test('a join code approved by a signed-in device signs the new device in to the same account', async () => {
    const owner = await startedDevice()
    const newcomer = client(service)
    const started = await call(newcomer, 'pair', {
      action: 'start',
      mode: 'join',
      deviceName: 'Linux · Harborview app',
      hardwareId: 'app:x',
    })
    assert.match(started.code, /^[A-HJ-NP-Z2-9]{6}$/)
    // Polled through the second service process: all state is in the store.
    const viaSecond = client(second)
    assert.equal(
      (await call(viaSecond, 'pair', { action: 'poll', code: started.code, secret: started.secret })).status,
      'waiting',
    )
    const typed = `${started.code.slice(0, 3).toLowerCase()} ${started.code.slice(3)}`
    assert.deepEqual(await call(owner.sb, 'pair', { action: 'approve', code: typed }), {
      deviceName: 'Linux · Harborview app',
    })
    assert.equal(
      (await call(viaSecond, 'pair', { action: 'poll', code: started.code, secret: 'guess' })).status,
      'expired',
    )
    const polled = await call(viaSecond, 'pair', { action: 'poll', code: started.code, secret: started.secret })
    assert.equal(polled.status, 'approved')
    const { data, error } = await viaSecond.auth.verifyOtp({ token_hash: polled.tokenHash, type: 'email' })
    assert.equal(error, null)
    assert.equal(data.session.user.id, owner.user.id)
    assert.equal(
      (await call(viaSecond, 'pair', { action: 'poll', code: started.code, secret: started.secret })).status,
      'expired',
    )
    assert.equal((await call(owner.sb, 'pair', { action: 'approve', code: started.code })).status, 404, 'single use')
  })

  test('an add code is claimed by the web manager; the device then sees "added"', async () => {
    const owner = await startedDevice()
    const anonymous = await call(client(service), 'pair', { action: 'start', mode: 'add', deviceName: 'x' })
    assert.equal(anonymous.status, 401, 'an add code needs a signed-in device')
    const { code, secret } = await call(owner.sb, 'pair', {
      action: 'start',
      mode: 'add',
      deviceName: 'Mac · Harborview app',
    })
    const browser = client(service)
    const { tokenHash } = await call(browser, 'manage', { action: 'claim', code })
    const { data } = await browser.auth.verifyOtp({ token_hash: tokenHash, type: 'email' })
    assert.equal(data.session.user.id, owner.user.id)
    assert.equal((await call(owner.sb, 'pair', { action: 'poll', code, secret })).status, 'added')
    assert.equal((await call(client(service), 'manage', { action: 'claim', code })).status, 404, 'single use')
  })

  test('the manage key signs a browser in; a reset makes the old key useless', async () => {
    const owner = await startedDevice()
    const first = await call(owner.sb, 'manage', { action: 'key', deviceKey: 'dk', reset: false })
    assert.match(first.deviceId, /^[A-HJ-NP-Z2-9]{8}$/)
    assert.equal(first.key.length, 12)
    assert.deepEqual(await call(owner.sb, 'manage', { action: 'key', deviceKey: 'dk', reset: false }), first)
    const signin = await call(client(service), 'manage', { action: 'signin', deviceId: first.deviceId, key: first.key })
    assert.equal(typeof signin.tokenHash, 'string')
    const reset = await call(owner.sb, 'manage', { action: 'key', deviceKey: 'dk', reset: true })
    assert.equal(reset.deviceId, first.deviceId)
    assert.notEqual(reset.key, first.key)
    assert.equal(
      (await call(client(service), 'manage', { action: 'signin', deviceId: first.deviceId, key: first.key })).status,
      401,
    )
    const keys = store.sql('SELECT COUNT(*) FROM users WHERE manage_id IS NOT NULL')
    assert.ok(Number(keys) >= 1)
  })

  test('ten wrong codes in ten minutes are followed by 429', async () => {
    const owner = await startedDevice(second)
    store.sql('DELETE FROM failed_attempts') // earlier tests of this run came from the same address
    const statuses = []
    for (let i = 0; i < 11; i++)
      statuses.push((await call(owner.sb, 'pair', { action: 'approve', code: 'ZZZZZ9' })).status)
    assert.deepEqual(statuses, [...Array(10).fill(404), 429])
    const last = await call(owner.sb, 'pair', { action: 'approve', code: 'ZZZZZ9' })
    assert.match(last.error, /Too many wrong codes/)
  })
})

describe('bad input', () => {
  test('malformed JSON, huge bodies and wrong types get JSON errors and the service keeps serving', async () => {
    const { session } = await startedDevice()
    const auth = { Authorization: `Bearer ${session.access_token}`, 'Content-Type': 'application/json' }
    const cases = [
      ['/functions/v1/pair', '{"action":', 400],
      ['/functions/v1/pair', '[1,2]', 400],
      ['/functions/v1/pair', '{"action":"start","mode":7}', 400],
      ['/functions/v1/pair', '{"action":"fly"}', 400],
      ['/functions/v1/nothing', '{"action":"x"}', 404],
      ['/auth/v1/verify', 'not json', 400],
      ['/auth/v1/token?grant_type=refresh_token', '{"refresh_token":5}', 400],
      ['/rest/v1/rpc/register_device', '{', 400],
      ['/rest/v1/rpc/other', '{}', 404],
      ['/functions/v1/device', `{"action":"start","hardwareId":"${'x'.repeat(3 * 1024 * 1024)}"}`, 413],
    ]
    for (const [target, body, status] of cases) {
      const res = await raw(target, { method: 'POST', headers: auth, body })
      assert.equal(res.status, status, `${target} ${body.slice(0, 40)}`)
      assert.ok(res.json && typeof res.json === 'object', `JSON error for ${target}`)
    }
    const patch = await raw('/rest/v1/user_data', { method: 'PATCH', headers: auth, body: '{"sources":' })
    assert.equal(patch.status, 400)
    assert.equal((await raw('/auth/v1/user', { headers: auth })).status, 200, 'still serving')
  })

  test('CORS: preflight and answers carry the page origin; errors too', async () => {
    const origin = 'http://127.0.0.1:5123'
    const pre = await fetch(`${service.url}/rest/v1/user_data`, {
      method: 'OPTIONS',
      headers: {
        Origin: origin,
        'Access-Control-Request-Method': 'PATCH',
        'Access-Control-Request-Headers': 'apikey, prefer',
      },
    })
    assert.equal(pre.status, 204)
    assert.equal(pre.headers.get('access-control-allow-origin'), origin)
    assert.match(pre.headers.get('access-control-allow-methods'), /PATCH/)
    const err = await fetch(`${service.url}/rest/v1/user_data`, { headers: { Origin: origin, apikey: 'wrong' } })
    assert.equal(err.status, 401)
    assert.equal(err.headers.get('access-control-allow-origin'), origin)
    // every answer, errors included, tells its time inside the service (the benchmark reads it)
    for (const res of [pre, err]) assert.match(res.headers.get('server-timing'), /^app;dur=\d+\.\d{3}$/)
    const foreign = await fetch(`${service.url}/rest/v1/notices`, {
      headers: { Origin: 'https://evil.example', apikey: service.key },
    })
    assert.equal(foreign.headers.get('access-control-allow-origin'), null)
  })

  test('no token or body reaches the log', async () => {
    const { session } = await startedDevice()
    await raw('/auth/v1/token?grant_type=refresh_token', {
      method: 'POST',
      body: JSON.stringify({ refresh_token: session.refresh_token }),
    })
    for (const proc of [service, second]) {
      assert.ok(!proc.child.log.includes(session.refresh_token))
      assert.ok(!proc.child.log.includes(session.access_token))
      assert.ok(!proc.child.log.includes('eyJ'))
    }
  })
})

describe('subtitles', () => {
  test('without a folder a search finds nothing', async () => {
    const { sb } = await startedDevice()
    assert.deepEqual(await call(sb, 'subtitles', { action: 'search', query: 'Film', year: 2020, languages: ['en'] }), {
      results: [],
    })
  })

  test('a folder is searched by title, episode or year and language; a download gives the text', async () => {
    const { sb } = await startedDevice(second)
    const search = async (q) => (await call(sb, 'subtitles', { action: 'search', ...q })).results
    const ids = async (q) => (await search(q)).map((r) => r.id).sort()
    assert.deepEqual(await ids({ query: 'night drive', season: 1, episode: 2, languages: [] }), [
      'Night Drive.S01E02.de.sdh.srt',
      'Night Drive.S01E02.en.srt',
    ])
    const [german] = await search({ query: 'Night Drive', season: 1, episode: 2, languages: ['de'] })
    assert.deepEqual(german, {
      id: 'Night Drive.S01E02.de.sdh.srt',
      name: 'Night Drive.S01E02.de.sdh',
      downloads: 0,
      hearingImpaired: true,
      machine: false,
      lang: 'de',
    })
    assert.deepEqual(await ids({ query: 'Blue Hour', year: 2019, languages: ['fr'] }), ['Blue Hour (2019).fr.srt'])
    assert.deepEqual(await ids({ query: 'Blue Hour', year: 2020, languages: [] }), [])
    // A year given as text filters too.
    assert.deepEqual(await ids({ query: 'Blue Hour', year: '2019', languages: [] }), ['Blue Hour (2019).fr.srt'])
    assert.deepEqual(await ids({ query: 'Blue Hour', year: '2020', languages: [] }), [])
    const { text } = await call(sb, 'subtitles', { action: 'download', id: 'Night Drive.S01E02.en.srt' })
    assert.match(text, /Hello/)
    for (const id of ['../secret.srt', 'notes.txt', '.hidden.srt', 'missing.srt'])
      assert.equal((await call(sb, 'subtitles', { action: 'download', id })).status, 404, id)
  })
})

describe('the SQLite file', () => {
  test('the file and its folder are private to the user', { skip: store?.kind === 'postgres' }, () => {
    if (store.kind !== 'sqlite') return
    assert.equal(fs.statSync(store.database).mode & 0o777, 0o600)
    assert.equal(fs.statSync(path.dirname(store.database)).mode & 0o777, 0o700)
  })
})
