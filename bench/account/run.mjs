// Benchmark of the account service: synchronising clients (read the user_data row, merge, write it on the
// condition of the version read, as the page's pushSynced does) against SQLite and PostgreSQL, with one and with
// two service processes on PostgreSQL. Not part of the test command.
//
//   node bench/account/run.mjs [--seconds 10] [--clients 200] [--rate N] [--store sqlite|postgres|all] [--threads 4]
//
// Four clients share each account, so that writes race; every acknowledged write adds one favourite, and at the
// end every account must hold every favourite acknowledged to its clients (lost writes: must be 0).
//
// Closed loop (the default): every client starts its next synchronisation as soon as the last one is answered.
// Open loop (--rate N): the clients together offer N requests/s (N/2 synchronisations of two requests); each client
// starts its synchronisations on its own random (Poisson) schedule, whatever the service's speed, one at a time; a
// synchronisation that must wait for the client's previous one counts that wait in its first request's latency.
import fs from 'node:fs'
import os from 'node:os'
import { parseArgs } from 'node:util'
import { isMainThread, parentPort, Worker, workerData } from 'node:worker_threads'

import { cleanup, startService, startStore } from '../../tests/account/support.mjs'

const { values: opts } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10' },
    clients: { type: 'string', default: '200' },
    rate: { type: 'string' },
    store: { type: 'string', default: 'all' },
    threads: { type: 'string', default: '4' },
  },
})
const seconds = Number(opts.seconds)
const clients = Number(opts.clients)
const rate = opts.rate === undefined ? undefined : Number(opts.rate)
const threads = Number(opts.threads)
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

// CPU time (user + system, ms) a process has used so far.
function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100 // utime, stime in clock ticks of 1/100 s
}

// The clients of one thread: each synchronises until `until` (a Date.now() value) and the thread reports its
// latencies, counts and acknowledged writes. The clients run in several threads so that the benchmark's own
// work (HTTP, JSON) is not the limit.
async function runClients({ services, accounts, indices, until, totalClients }) {
  const latencies = []
  let requests = 0
  let conflicts = 0
  let failures = 0
  const acknowledged = accounts.map(() => [])
  // One request; its latency counts from `since` (the moment it was due) when given.
  const timed = async (svc, path, init, since) => {
    const t0 = performance.now()
    const res = await fetch(svc.url + path, init)
    const body = await json(res)
    latencies.push(performance.now() - (since ?? t0))
    requests++
    return body
  }
  // One synchronisation of one client: read, merge, conditional write, again on a lost race.
  const sync = async (accountIndex, svc, headers, item, due) => {
    const account = accounts[accountIndex]
    for (let round = 0; ; round++) {
      const [row] = await timed(
        svc,
        '/rest/v1/user_data?select=favorites,favorites_changed,updated_at',
        { headers },
        round === 0 ? due : undefined,
      )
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
        acknowledged[accountIndex].push(item)
        return
      }
      conflicts++
    }
  }
  // Open loop: each client's synchronisations start at exponentially spaced moments, on average every
  // clients / (rate / 2) seconds.
  const meanGapMs = rate ? (totalClients * 2 * 1000) / rate : 0
  const nextGap = () => -Math.log(1 - Math.random()) * meanGapMs
  const client = async (index) => {
    const accountIndex = index % accounts.length
    const svc = services[index % services.length]
    const headers = {
      apikey: svc.key,
      Authorization: `Bearer ${accounts[accountIndex].token}`,
      'Content-Type': 'application/json',
    }
    let due = performance.now() + (rate ? nextGap() : 0)
    for (let n = 0; Date.now() < until; n++) {
      if (rate) {
        const wait = due - performance.now()
        if (wait > 0) await new Promise((r) => setTimeout(r, wait))
        if (Date.now() >= until) break
      }
      try {
        await sync(accountIndex, svc, headers, `${index}-${n}`, rate ? due : undefined)
      } catch {
        failures++
      }
      if (rate) due += nextGap()
    }
  }
  await Promise.all(indices.map((i) => client(i)))
  return { latencies, requests, conflicts, failures, acknowledged }
}

if (!isMainThread) parentPort.postMessage(await runClients(workerData))

async function run(label, services) {
  const loadBefore = os.loadavg()[0].toFixed(1)
  const accounts = []
  for (let i = 0; i < clients / perAccount; i++) accounts.push(await newAccount(services[0]))
  const plainServices = services.map((svc) => ({ url: svc.url, key: svc.key }))
  const until = Date.now() + seconds * 1000
  // Every thread gets whole accounts (the four clients of an account race within one thread, as they would
  // across devices), and every client index once.
  const groups = Array.from({ length: threads }, () => [])
  for (let i = 0; i < clients; i++) groups[(i % accounts.length) % threads].push(i)
  const started = performance.now()
  const serviceCpu = services.reduce((sum, svc) => sum - cpuMs(svc.child.pid), 0)
  const ownCpu = process.cpuUsage()
  const results = await Promise.all(
    groups
      .filter((indices) => indices.length > 0)
      .map(
        (indices) =>
          new Promise((resolve, reject) => {
            const worker = new Worker(new URL(import.meta.url), {
              argv: process.argv.slice(2),
              workerData: { services: plainServices, accounts, indices, until, totalClients: clients },
            })
            worker.once('message', resolve)
            worker.once('error', reject)
          }),
      ),
  )
  const elapsed = (performance.now() - started) / 1000
  const serviceMs = services.reduce((sum, svc) => sum + cpuMs(svc.child.pid), serviceCpu)
  const own = process.cpuUsage(ownCpu)
  const benchMs = (own.user + own.system) / 1000
  const latencies = results.flatMap((r) => r.latencies)
  const requests = results.reduce((sum, r) => sum + r.requests, 0)
  const conflicts = results.reduce((sum, r) => sum + r.conflicts, 0)
  const failures = results.reduce((sum, r) => sum + r.failures, 0)
  let lost = 0
  for (const [a, account] of accounts.entries()) {
    const svc = services[0]
    const headers = { apikey: svc.key, Authorization: `Bearer ${account.token}` }
    const [row] = await json(await fetch(`${svc.url}/rest/v1/user_data?select=favorites`, { headers }))
    const held = new Set(row.favorites.k ?? [])
    for (const r of results) for (const item of r.acknowledged[a]) if (!held.has(item)) lost++
  }
  latencies.sort((x, y) => x - y)
  const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor((p / 100) * latencies.length))].toFixed(1)
  const load = os
    .loadavg()
    .map((l) => l.toFixed(1))
    .join(' ')
  const offered = rate ? `offered ${rate} requests/s, ` : 'closed loop, '
  console.log(
    `${label} (${clients} clients in ${threads} threads, ${offered}${seconds} s): ` +
      `${(requests / elapsed).toFixed(0)} requests/s, ` +
      `p50 ${pct(50)} ms, p99 ${pct(99)} ms, lost writes ${lost}, conflicts retried ${conflicts}, ` +
      `failed ${failures}; service CPU ${((serviceMs * 1000) / requests).toFixed(0)} µs a request ` +
      `(${(serviceMs / 1000 / elapsed).toFixed(2)} cores), benchmark CPU ${(benchMs / 1000 / elapsed).toFixed(2)} ` +
      `cores; load average ${load} (before the run ${loadBefore})`,
  )
}

// Every account of the run is started from this one address: no start limit.
const serve = async (database) => {
  const svc = await startService(['--database', database, '--start-limit', '0'])
  console.error(`service process ${svc.child.pid}`) // for a profiler: perf record -g -p <pid>
  return svc
}

if (isMainThread) {
  const stores = opts.store === 'all' ? ['sqlite', 'postgres'] : [opts.store]
  try {
    if (stores.includes('sqlite')) {
      const sqlite = await startStore('sqlite')
      await run('SQLite, one process', [await serve(sqlite.database)])
    }
    if (stores.includes('postgres')) {
      const pg = await startStore('postgres')
      const first = await serve(pg.database)
      await run('PostgreSQL, one process', [first])
      await run('PostgreSQL, two processes', [first, await serve(pg.database)])
    }
  } finally {
    await cleanup()
  }
}
