// Benchmark of the account service: synchronising devices (read the user_data row, merge, write it on the
// condition of the version read, as the page's pushSynced does) against SQLite and PostgreSQL, with one and with
// two service processes on PostgreSQL. Not part of the test command.
//
//   node bench/account/run.mjs [--seconds 10] [--warmup 2] [--clients 200] [--rate 2000 | --closed] [--share 1,4]
//                              [--store sqlite|postgres|all] [--threads 4]
//
// Open loop (the default): the clients together offer --rate requests/s (rate/2 synchronisations of two requests);
// each client starts its synchronisations on its own random (Poisson) schedule, whatever the service's speed, one at
// a time, as a device does. A request's latency counts from the moment it was due: the first request of a
// synchronisation from its scheduled start (a wait for the client's previous synchronisation counts), the write
// from the moment its read was answered. Closed loop (--closed): every client starts its next synchronisation as
// soon as the last one is answered (the service's throughput).
//
// --share: how many devices share one account, a list run one after the other. 1 (every client its own account):
// no write races, the service's own latency. 4: the devices of an account race, a lost race is read and written
// again ("conflicts retried", at most three rounds as pushSynced, then the changes wait for the next one). In both,
// every acknowledged write adds favourites, and at the end each account must hold every favourite acknowledged to
// its devices ("lost writes", must be 0). The first --warmup seconds are run but not measured.
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import { monitorEventLoopDelay } from 'node:perf_hooks'
import { parseArgs } from 'node:util'
import { isMainThread, parentPort, Worker, workerData } from 'node:worker_threads'

import { cleanup, startService, startStore } from '../../tests/account/support.mjs'

const { values: opts } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10' },
    warmup: { type: 'string', default: '2' },
    clients: { type: 'string', default: '200' },
    rate: { type: 'string', default: '2000' },
    closed: { type: 'boolean', default: false },
    share: { type: 'string', default: '1,4' },
    store: { type: 'string', default: 'all' },
    threads: { type: 'string', default: '4' },
  },
})
const seconds = Number(opts.seconds)
const warmup = Number(opts.warmup)
const clients = Number(opts.clients)
const rate = opts.closed ? 0 : Number(opts.rate)
const threads = Number(opts.threads)
const shares = opts.share.split(',').map(Number)
// As the page's pushSynced (glade-player/src/userdata/sync.ts): reads and conditional writes of one synchronisation.
const maxWriteRounds = 3

// A device's one kept HTTP/1.1 connection to the service, spoken directly: Node's own HTTP client cost about a
// millisecond of CPU a request, and the benchmark's threads would then compete with the service for the processors.
// Every answer of the service carries a Content-Length.
class Connection {
  constructor(url) {
    const { hostname, port } = new URL(url)
    this.host = hostname
    this.port = Number(port)
    this.socket = null
    this.buffer = Buffer.alloc(0)
    this.waiting = null // {resolve, reject} of the request in flight
  }

  connect() {
    return new Promise((resolve, reject) => {
      const socket = net.connect({ host: this.host, port: this.port, noDelay: true }, () => resolve())
      socket.once('error', reject)
      socket.on('data', (d) => this.received(d))
      socket.on('close', () => {
        if (this.socket === socket) this.socket = null
        this.buffer = Buffer.alloc(0)
        this.settle(new Error('connection closed'))
      })
      this.socket = socket
    })
  }

  settle(error, answer) {
    const waiting = this.waiting
    this.waiting = null
    if (!waiting) return
    if (error) waiting.reject(error)
    else waiting.resolve(answer)
  }

  received(data) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, data]) : data
    const end = this.buffer.indexOf('\r\n\r\n')
    if (end < 0) return
    const head = this.buffer.toString('latin1', 0, end)
    const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1] ?? 0)
    if (this.buffer.length < end + 4 + length) return
    const status = Number(head.slice(9, 12))
    const serviceMs = Number(/\r\nserver-timing: *app;dur=([0-9.]+)/i.exec(head)?.[1] ?? NaN)
    const text = this.buffer.toString('utf8', end + 4, end + 4 + length)
    this.buffer = this.buffer.subarray(end + 4 + length)
    if (/\r\nconnection: *close/i.test(head)) this.close()
    this.settle(null, { status, text, serviceMs })
  }

  // Resolves with the parsed JSON answer (null for none); a status of 300 or more rejects.
  async request(method, path, headers, body = '') {
    if (!this.socket) await this.connect()
    let text = `${method} ${path} HTTP/1.1\r\nHost: ${this.host}:${this.port}\r\n`
    for (const [name, value] of Object.entries(headers)) text += `${name}: ${value}\r\n`
    text += `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`
    const answer = await new Promise((resolve, reject) => {
      this.waiting = { resolve, reject }
      this.socket.write(text)
    })
    if (answer.status >= 300) throw new Error(`${answer.status} ${answer.text}`)
    this.serviceMs = answer.serviceMs
    return answer.text ? JSON.parse(answer.text) : null
  }

  close() {
    this.socket?.destroy()
    this.socket = null
  }
}

async function newAccount(svc, conn) {
  const headers = { apikey: svc.key, 'Content-Type': 'application/json' }
  const { tokenHash } = await conn.request('POST', '/functions/v1/device', headers, '{"action":"start"}')
  const session = await conn.request(
    'POST',
    '/auth/v1/verify',
    headers,
    JSON.stringify({ type: 'email', token_hash: tokenHash }),
  )
  return { token: session.access_token, user: session.user.id }
}

// CPU time (user + system, ms) a process has used so far.
function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100 // utime, stime in clock ticks of 1/100 s
}

// Milliseconds since 1970, to a fraction, on one scale in every thread.
const clock = () => performance.timeOrigin + performance.now()

// Time (ms) the threads of a process have waited for a processor while runnable, by thread (ended threads are
// not counted).
function runQueueMs(pid) {
  const byThread = new Map()
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      byThread.set(tid, Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[1]) / 1e6)
    } catch {
      // the thread ended meanwhile
    }
  }
  return byThread
}
// Waits of the threads present at both readings, in between.
function waitedMs(before, after) {
  let sum = 0
  for (const [tid, ms] of after) if (before.has(tid)) sum += ms - before.get(tid)
  return sum
}

// The clients of one thread: each synchronises from `start` until `end` (clock() values), and the thread reports
// the latencies of the requests due from `measureFrom` on, how many were answered from then until `end`, its
// counts and acknowledged writes. The clients run in several threads so that the benchmark's own work is not the
// limit; each thread loads, reports that it is ready, and waits for the times.
async function runClients({ services, accounts, indices, totalClients }) {
  parentPort.postMessage('ready')
  const { start, measureFrom, end } = await new Promise((resolve) => parentPort.once('message', resolve))
  const latencies = []
  const syncLatencies = []
  // Of the same requests: the part spent inside the service (its Server-Timing header), and how late the client's
  // thread sent it (a busy thread, a timer that fired late, the client's previous synchronisation not yet done).
  const serviceTimes = []
  const lateness = []
  let answered = 0 // requests answered between measureFrom and end
  let conflicts = 0
  let givenUp = 0
  let failures = 0
  let lastFailure = ''
  const acknowledged = accounts.map(() => [])
  // One request; its latency counts from `due` (the moment it was due).
  const timed = async (conn, method, path, headers, body, due) => {
    const sent = clock()
    const answer = await conn.request(method, path, headers, body)
    const now = clock()
    if (due >= measureFrom) {
      latencies.push(now - due)
      serviceTimes.push(conn.serviceMs)
      lateness.push(sent - due)
    }
    if (now >= measureFrom && now < end) answered++
    return answer
  }
  // One synchronisation of one client, as the page's pushSynced makes it: read, merge the client's changes not yet
  // written (`pending`), write on the condition of the version read; a lost race reads and merges again, at most
  // maxWriteRounds times in all, then the synchronisation gives up and its changes wait for the client's next one.
  const sync = async (accountIndex, conn, headers, pending, due) => {
    const account = accounts[accountIndex]
    for (let round = 0, since = due; round < maxWriteRounds; round++, since = clock()) {
      const [row] = await timed(
        conn,
        'GET',
        '/rest/v1/user_data?select=favorites,favorites_changed,updated_at',
        headers,
        '',
        since,
      )
      const list = [...(row.favorites.k ?? []), ...pending]
      const changed = { ...(row.favorites_changed.k ?? {}) }
      for (const item of pending) changed[item] = Date.now()
      const q = `user_id=eq.${account.user}&updated_at=eq.${encodeURIComponent(row.updated_at)}&select=user_id`
      const body = JSON.stringify({
        favorites: { k: list },
        favorites_changed: { k: changed },
        updated_at: new Date().toISOString(),
      })
      const written = { ...headers, Prefer: 'return=representation' }
      const done = await timed(conn, 'PATCH', `/rest/v1/user_data?${q}`, written, body, clock())
      if (done.length === 1) {
        acknowledged[accountIndex].push(...pending.splice(0))
        if (due >= measureFrom) syncLatencies.push(clock() - due)
        return
      }
      conflicts++
    }
    givenUp++
  }
  // Open loop: each client's synchronisations start at exponentially spaced moments, on average every
  // clients / (rate / 2) seconds.
  const meanGapMs = rate ? (totalClients * 2 * 1000) / rate : 0
  const nextGap = () => -Math.log(1 - Math.random()) * meanGapMs
  const client = async (index) => {
    const accountIndex = index % accounts.length
    const svc = services[index % services.length]
    const conn = new Connection(svc.url)
    const headers = {
      apikey: svc.key,
      Authorization: `Bearer ${accounts[accountIndex].token}`,
      'Content-Type': 'application/json',
    }
    await conn.connect()
    const pending = [] // favourites added on this client and not yet written
    let due = start + (rate ? nextGap() : 0)
    for (let n = 0; ; n++) {
      if (rate) {
        const wait = due - clock()
        if (wait > 0) await new Promise((r) => setTimeout(r, wait))
      } else {
        due = Math.max(clock(), start)
      }
      if (due >= end) break
      pending.push(`${index}-${n}`)
      try {
        await sync(accountIndex, conn, headers, pending, due)
      } catch (e) {
        failures++
        lastFailure = String(e.message ?? e)
      }
      if (rate) due += nextGap()
    }
    conn.close()
  }
  const lag = monitorEventLoopDelay({ resolution: 1 })
  lag.enable()
  await Promise.all(indices.map((i) => client(i)))
  lag.disable()
  const lagMs = { p99: lag.percentile(99) / 1e6, max: lag.max / 1e6 }
  return {
    lagMs,
    latencies,
    serviceTimes,
    lateness,
    syncLatencies,
    answered,
    conflicts,
    givenUp,
    failures,
    lastFailure,
    acknowledged,
  }
}

if (!isMainThread) parentPort.postMessage(await runClients(workerData))

function percentiles(values) {
  const sorted = Float64Array.from(values).sort()
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))]
  return { p50: at(50), p90: at(90), p99: at(99), p999: at(99.9), max: sorted[sorted.length - 1] }
}
const ms = (v) => `${v.toFixed(1)} ms`

const sleepUntil = (t) => new Promise((resolve) => setTimeout(resolve, Math.max(0, t - clock())))

async function run(label, services, share) {
  const setup = new Connection(services[0].url)
  const accounts = []
  for (let i = 0; i < Math.ceil(clients / share); i++) accounts.push(await newAccount(services[0], setup))
  const plainServices = services.map((svc) => ({ url: svc.url, key: svc.key }))
  // Every thread gets whole accounts (the devices of an account race within one thread, as they would across
  // devices), and every client index once.
  const groups = Array.from({ length: threads }, () => [])
  for (let i = 0; i < clients; i++) groups[(i % accounts.length) % threads].push(i)
  const workers = groups
    .filter((indices) => indices.length > 0)
    .map((indices) => {
      const worker = new Worker(new URL(import.meta.url), {
        argv: process.argv.slice(2),
        workerData: { services: plainServices, accounts, indices, totalClients: clients },
      })
      const message = () =>
        new Promise((resolve, reject) => {
          worker.once('message', resolve)
          worker.once('error', reject)
        })
      return { worker, ready: message() }
    })
  await Promise.all(workers.map((w) => w.ready))
  const start = clock() + 100
  const measureFrom = start + warmup * 1000
  const end = measureFrom + seconds * 1000
  const results = Promise.all(
    workers.map(({ worker }) => {
      const result = new Promise((resolve, reject) => {
        worker.once('message', resolve)
        worker.once('error', reject)
      })
      worker.postMessage({ start, measureFrom, end })
      return result
    }),
  )
  // CPU time of the service and of the benchmark over the measured seconds, and the load average meanwhile.
  await sleepUntil(measureFrom)
  const loadBefore = os.loadavg()[0].toFixed(1)
  const serviceBefore = services.reduce((sum, svc) => sum + cpuMs(svc.child.pid), 0)
  const queuesBefore = services.map((svc) => runQueueMs(svc.child.pid))
  const ownQueueBefore = runQueueMs(process.pid)
  const ownBefore = process.cpuUsage()
  await sleepUntil(end)
  const serviceMs = services.reduce((sum, svc) => sum + cpuMs(svc.child.pid), 0) - serviceBefore
  const serviceQueueMs = services.reduce((sum, svc, i) => sum + waitedMs(queuesBefore[i], runQueueMs(svc.child.pid)), 0)
  const ownQueueMs = waitedMs(ownQueueBefore, runQueueMs(process.pid))
  const own = process.cpuUsage(ownBefore)
  const load = os
    .loadavg()
    .map((l) => l.toFixed(1))
    .join(' ')
  const benchMs = (own.user + own.system) / 1000
  const done = await results
  const answered = done.reduce((sum, r) => sum + r.answered, 0)
  const conflicts = done.reduce((sum, r) => sum + r.conflicts, 0)
  const givenUp = done.reduce((sum, r) => sum + r.givenUp, 0)
  const failures = done.reduce((sum, r) => sum + r.failures, 0)
  let lost = 0
  for (const [a, account] of accounts.entries()) {
    const headers = { apikey: services[0].key, Authorization: `Bearer ${account.token}` }
    const [row] = await setup.request('GET', '/rest/v1/user_data?select=favorites', headers)
    const held = new Set(row.favorites.k ?? [])
    for (const r of done) for (const item of r.acknowledged[a]) if (!held.has(item)) lost++
  }
  setup.close()
  const req = percentiles(done.flatMap((r) => r.latencies))
  const syn = percentiles(done.flatMap((r) => r.syncLatencies))
  const inside = percentiles(done.flatMap((r) => r.serviceTimes))
  // The requests of the tail (at or above p99): the part of each spent inside the service, and sent late.
  const inTail = (key) => done.flatMap((r) => r.latencies.flatMap((l, i) => (l >= req.p99 ? [r[key][i]] : [])))
  const tailInside = percentiles(inTail('serviceTimes'))
  const tailLate = percentiles(inTail('lateness'))
  const lag = (key) => ms(Math.max(...done.map((r) => r.lagMs[key])))
  const model = rate ? `offered ${rate} requests/s` : 'closed loop'
  const sharing = share === 1 ? 'one account per client' : `${share} clients per account`
  console.log(
    `${label}, ${clients} clients (${sharing}), ${model}, ${seconds} s after ${warmup} s: ` +
      `${(answered / seconds).toFixed(0)} requests/s answered; requests p50 ${ms(req.p50)}, p90 ${ms(req.p90)}, ` +
      `p99 ${ms(req.p99)}, p99.9 ${ms(req.p999)}, max ${ms(req.max)}; time inside the service p50 ` +
      `${ms(inside.p50)}, p99 ${ms(inside.p99)}, max ${ms(inside.max)}; the requests at or above p99 spent ` +
      `inside the service median ${ms(tailInside.p50)} (max ${ms(tailInside.max)}) and were sent late by the ` +
      `client median ${ms(tailLate.p50)} (max ${ms(tailLate.max)}); synchronisations p50 ${ms(syn.p50)}, ` +
      `p99 ${ms(syn.p99)}; lost writes ${lost}, conflicts retried ${conflicts}, ` +
      `synchronisations given up after ${maxWriteRounds} rounds ${givenUp}, failed ${failures}` +
      `${failures ? ` (last: ${done.map((r) => r.lastFailure).find(Boolean)})` : ''}; ` +
      `service CPU ${((serviceMs * 1000) / answered).toFixed(0)} µs a request ` +
      `(${(serviceMs / 1000 / seconds).toFixed(2)} cores), its threads waited for a processor ` +
      `${((serviceQueueMs * 1000) / answered).toFixed(0)} µs a request; benchmark CPU ${(benchMs / 1000 / seconds).toFixed(2)} ` +
      `cores (its threads waited for a processor ${((ownQueueMs * 1000) / answered).toFixed(0)} µs a request; ` +
      `their event-loop delay p99 ${lag('p99')}, max ${lag('max')}); ` +
      `load average ${load} (${loadBefore} as the measured seconds began)`,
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
      const svc = await serve(sqlite.database)
      for (const share of shares) await run('SQLite, one process', [svc], share)
    }
    if (stores.includes('postgres')) {
      const pg = await startStore('postgres')
      const first = await serve(pg.database)
      const second = await serve(pg.database)
      for (const share of shares) {
        await run('PostgreSQL, one process', [first], share)
        await run('PostgreSQL, two processes', [first, second], share)
      }
    }
  } finally {
    await cleanup()
  }
}
