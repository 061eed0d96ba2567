// Benchmark of the account service: synchronising clients (read the user_data row, merge, write it on the
// condition of the version read, as the page's pushSynced does) against SQLite and PostgreSQL, with one and with
// two service processes on PostgreSQL. Not part of the test command.
//
//   node bench/account/run.mjs [seconds per run, default 10] [clients, default 200]
//
// Four clients share each account, so that writes race; every acknowledged write adds one favourite, and at the
// end every account must hold every favourite acknowledged to its clients (lost writes: must be 0).
import os from 'node:os'

import { cleanup, startService, startStore } from '../../tests/account/support.mjs'

const seconds = Number(process.argv[2] ?? 10)
const clients = Number(process.argv[3] ?? 200)
const perAccount = 4

async function json(res) {
  const text = await res.text()
  if (!res.ok) throw new Error(`${res.status} ${text}`)
  return text ? JSON.parse(text) : null
}

async function newAccount(svc) {
  const headers = { apikey: svc.key, 'Content-Type': 'application/json' }
  const { tokenHash } = await json(
    await fetch(`${svc.url}/functions/v1/device`, { method: 'POST', headers, body: '{"action":"start"}' }),
  )
  const session = await json(
    await fetch(`${svc.url}/auth/v1/verify`, {
      method: 'POST',
      headers,
      body: JSON.stringify({ type: 'email', token_hash: tokenHash }),
    }),
  )
  return { token: session.access_token, user: session.user.id }
}

async function run(label, services) {
  const loadBefore = os.loadavg()[0].toFixed(1)
  const accounts = []
  for (let i = 0; i < clients / perAccount; i++) accounts.push(await newAccount(services[0]))
  const latencies = []
  let requests = 0
  let conflicts = 0
  let failures = 0
  const acknowledged = new Map(accounts.map((a) => [a.user, []]))
  const until = Date.now() + seconds * 1000
  const timed = async (svc, path, init) => {
    const t0 = performance.now()
    const res = await fetch(svc.url + path, init)
    const body = await json(res)
    latencies.push(performance.now() - t0)
    requests++
    return body
  }
  const client = async (index) => {
    const account = accounts[index % accounts.length]
    const svc = services[index % services.length]
    const headers = { apikey: svc.key, Authorization: `Bearer ${account.token}`, 'Content-Type': 'application/json' }
    for (let n = 0; Date.now() < until; n++) {
      const item = `${index}-${n}`
      try {
        for (let round = 0; ; round++) {
          const [row] = await timed(svc, '/rest/v1/user_data?select=favorites,favorites_changed,updated_at', {
            headers,
          })
          const list = [...(row.favorites.k ?? []), item]
          const changed = { ...(row.favorites_changed.k ?? {}), [item]: Date.now() }
          const q = `user_id=eq.${account.user}&updated_at=eq.${encodeURIComponent(row.updated_at)}&select=user_id`
          const done = await timed(svc, `/rest/v1/user_data?${q}`, {
            method: 'PATCH',
            headers: { ...headers, Prefer: 'return=representation' },
            body: JSON.stringify({
              favorites: { k: list },
              favorites_changed: { k: changed },
              updated_at: new Date().toISOString(),
            }),
          })
          if (done.length === 1) {
            acknowledged.get(account.user).push(item)
            break
          }
          conflicts++
        }
      } catch {
        failures++
      }
    }
  }
  const started = performance.now()
  await Promise.all(Array.from({ length: clients }, (_, i) => client(i)))
  const elapsed = (performance.now() - started) / 1000
  let lost = 0
  for (const account of accounts) {
    const svc = services[0]
    const headers = { apikey: svc.key, Authorization: `Bearer ${account.token}` }
    const [row] = await json(await fetch(`${svc.url}/rest/v1/user_data?select=favorites`, { headers }))
    const held = new Set(row.favorites.k ?? [])
    for (const item of acknowledged.get(account.user)) if (!held.has(item)) lost++
  }
  latencies.sort((x, y) => x - y)
  const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor((p / 100) * latencies.length))].toFixed(1)
  const load = os
    .loadavg()
    .map((l) => l.toFixed(1))
    .join(' ')
  console.log(
    `${label}: ${(requests / elapsed).toFixed(0)} requests/s, p50 ${pct(50)} ms, p99 ${pct(99)} ms, ` +
      `lost writes ${lost}, conflicts retried ${conflicts}, failed ${failures}; load average ${load} ` +
      `(before the run ${loadBefore})`,
  )
}

// Every account of the run is started from this one address: no start limit.
const serve = (database) => startService(['--database', database, '--start-limit', '0'])

try {
  const sqlite = await startStore('sqlite')
  await run('SQLite, one process', [await serve(sqlite.database)])
  const pg = await startStore('postgres')
  const first = await serve(pg.database)
  await run('PostgreSQL, one process', [first])
  await run('PostgreSQL, two processes', [first, await serve(pg.database)])
} finally {
  await cleanup()
}
