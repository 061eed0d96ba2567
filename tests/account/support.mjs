// Shared by the account service's tests and its benchmark: the service program, a throwaway PostgreSQL cluster,
// and the web page's own client library (supabase-js from glade-player's packages).
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import fs from 'node:fs'
import { createServer } from 'node:net'
import { createRequire } from 'node:module'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
export const sourceDir = process.env.HV_SOURCE_DIR ?? path.resolve(here, '..', '..')
export const buildDir = process.env.HV_BUILD_DIR ?? path.join(sourceDir, 'build')
const require = createRequire(path.join(sourceDir, 'glade-player', 'package.json'))
export const { createClient } = require('@supabase/supabase-js')

const cleanups = []
export async function cleanup() {
  while (cleanups.length) {
    try {
      await cleanups.pop()()
    } catch {
      // keep cleaning
    }
  }
}

export function tempDir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `hv-${name}-`))
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }))
  return dir
}

/**
 * Starts harborview-account on `listen` (a free port by default); resolves with {url, key, port, child, stop} once it
 * prints its "listening on" line.
 */
export function startService(args = [], { listen = '127.0.0.1:0' } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(buildDir, 'harborview-account'), ['--listen', listen, ...args], {
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    child.log = ''
    child.stderr.on('data', (d) => (child.log += d))
    cleanups.push(() => child.kill('SIGKILL'))
    let out = ''
    const timer = setTimeout(() => reject(new Error('harborview-account did not start')), 15000)
    child.stdout.on('data', (d) => {
      out += d
      const m = /listening on (\d+) (\S+)\n/.exec(out)
      if (m) {
        clearTimeout(timer)
        resolve({
          url: `http://127.0.0.1:${m[1]}`,
          port: Number(m[1]),
          key: m[2],
          child,
          stop: () => child.kill('SIGKILL'),
        })
      }
    })
    child.on('close', (code) => reject(new Error(`harborview-account ended with ${code}: ${child.log}`)))
  })
}

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

function findPgBin() {
  const root = '/usr/lib/postgresql'
  for (const v of fs.existsSync(root) ? fs.readdirSync(root).sort().reverse() : []) {
    const bin = path.join(root, v, 'bin')
    if (fs.existsSync(path.join(bin, 'initdb'))) return bin
  }
  return null
}

/**
 * A throwaway PostgreSQL cluster in a temporary folder. PostgreSQL refuses to run as root: as root the cluster
 * belongs to the "postgres" user. Resolves with {uri, psql(sql)}; stopped by cleanup().
 */
export async function startPostgres() {
  const bin = findPgBin()
  if (!bin) throw new Error('PostgreSQL is not installed (scripts/setup installs it)')
  const dir = tempDir('pg')
  const asRoot = process.getuid() === 0
  if (asRoot) {
    fs.chmodSync(dir, 0o755)
    spawnSync('chown', ['postgres', dir])
  }
  const run = (program, args) => {
    const cmd = asRoot
      ? ['runuser', ['-u', 'postgres', '--', path.join(bin, program), ...args]]
      : [path.join(bin, program), args]
    const r = spawnSync(cmd[0], cmd[1], { encoding: 'utf8', cwd: dir })
    if (r.status !== 0) throw new Error(`${program} failed: ${r.stderr}${r.stdout}`)
    return r.stdout
  }
  const data = path.join(dir, 'data')
  run('initdb', ['-D', data, '-A', 'trust', '-U', 'postgres', '--no-sync'])
  const port = await freePort()
  const options = `-k ${dir} -c listen_addresses=127.0.0.1 -p ${port} -c fsync=off -c max_connections=200`
  const start = () => run('pg_ctl', ['-D', data, '-l', path.join(dir, 'log'), '-w', '-o', options, 'start'])
  const stop = () => run('pg_ctl', ['-D', data, '-m', 'fast', '-w', 'stop'])
  start()
  cleanups.push(() => run('pg_ctl', ['-D', data, '-m', 'immediate', '-w', 'stop']))
  const psql = (sql) => run('psql', ['-h', '127.0.0.1', '-p', String(port), '-U', 'postgres', '-tAc', sql]).trim()
  return {
    uri: `postgresql://postgres@127.0.0.1:${port}/postgres`,
    psql,
    /** A new, empty database of this cluster; gives its URI. */
    database(name) {
      psql(`CREATE DATABASE ${name}`)
      return `postgresql://postgres@127.0.0.1:${port}/${name}`
    },
    stop,
    start,
  }
}

/** The database a test run uses: ACCOUNT_STORE=sqlite (default) or postgres. */
export async function startStore(kind = process.env.ACCOUNT_STORE ?? 'sqlite') {
  if (kind === 'postgres') {
    const pg = await startPostgres()
    return {
      kind,
      database: pg.uri,
      sql: pg.psql,
      another: (name) => pg.database(name),
      /** Stops the cluster; resolves with a function that starts it again on the same port. */
      async outage() {
        pg.stop()
        return async () => pg.start()
      },
    }
  }
  const folder = tempDir('account')
  const file = path.join(folder, 'store', 'account.sqlite3')
  const sql = (text) => {
    const r = spawnSync(
      'python3',
      [
        '-c',
        'import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\nfor r in c.execute(sys.argv[2]): print("|".join(map(str,r)))\nc.commit()',
        file,
        text,
      ],
      { encoding: 'utf8' },
    )
    if (r.status !== 0) throw new Error(r.stderr)
    return r.stdout.trim()
  }
  return {
    kind,
    database: file,
    sql,
    another: (name) => path.join(folder, name, 'account.sqlite3'),
    /** Another process holds the file's write lock; resolves with a function that lets it go. */
    async outage() {
      const holder = spawn(
        'python3',
        [
          '-c',
          'import sqlite3,sys\nc=sqlite3.connect(sys.argv[1],isolation_level=None)\nc.execute("BEGIN EXCLUSIVE")\nprint("locked",flush=True)\nsys.stdin.read()',
          file,
        ],
        { stdio: ['pipe', 'pipe', 'inherit'] },
      )
      cleanups.push(() => holder.kill('SIGKILL'))
      await new Promise((resolve, reject) => {
        holder.stdout.on('data', (d) => String(d).includes('locked') && resolve())
        holder.on('exit', (code) => reject(new Error(`the lock holder ended with ${code}`)))
      })
      return () =>
        new Promise((resolve) => {
          holder.on('exit', resolve)
          holder.stdin.end()
        })
    },
  }
}

/** A client as the page makes it: its own storage, no session taken from an address; `headers` go on every call. */
export function client(service, headers = {}) {
  const store = new Map()
  const storage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => store.set(k, v),
    removeItem: (k) => store.delete(k),
  }
  const sb = createClient(service.url, service.key, {
    auth: { storage, persistSession: true, autoRefreshToken: false, detectSessionInUrl: false },
    global: { headers },
  })
  sb.storageMap = store
  return sb
}

/** A function call's answer, or its JSON error body with the status. */
export async function call(sb, name, body) {
  const { data, error } = await sb.functions.invoke(name, { body })
  if (!error) return data
  const res = error.context
  return { status: res.status, ...(await res.json()) }
}

/** A new device account on `service`, signed in: {sb, user, session}. */
export async function startedDevice(service, headers = {}) {
  const sb = client(service, headers)
  const started = await call(sb, 'device', { action: 'start', hardwareId: 'app:test', terms: '2026-11-06' })
  assert.equal(typeof started.tokenHash, 'string', JSON.stringify(started))
  const { data, error } = await sb.auth.verifyOtp({ token_hash: started.tokenHash, type: 'email' })
  assert.equal(error, null)
  assert.ok(data.session.access_token)
  return { sb, user: data.session.user, session: data.session }
}
