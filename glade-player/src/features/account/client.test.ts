import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import type { KeyValueStore } from '../../userdata/localStore'
import { AccountClient, needsRefresh, unreachableText } from './client'

function memoryStore(): KeyValueStore & { map: Map<string, string> } {
  const map = new Map<string, string>()
  return { map, get: (k) => map.get(k) ?? null, set: (k, v) => void map.set(k, v), remove: (k) => void map.delete(k) }
}

// A session stored by an earlier run, whose access token runs out `expiresIn` seconds from now.
function storedSession(kv: KeyValueStore, expiresIn = 3600) {
  const now = Math.floor(Date.now() / 1000)
  const b64 = (o: object) => Buffer.from(JSON.stringify(o)).toString('base64url')
  const session = {
    access_token: `${b64({ alg: 'HS256' })}.${b64({ sub: 'u1', exp: now + expiresIn })}.sig`,
    refresh_token: 'r',
    token_type: 'bearer',
    expires_in: 3600,
    expires_at: now + expiresIn,
    user: { id: 'u1', aud: 'authenticated', app_metadata: {}, user_metadata: {}, created_at: '' },
  }
  kv.set('sb-127-auth-token', JSON.stringify(session))
}

// A service that answers function calls with chosen statuses and bodies.
let server: Server
let base = ''
beforeAll(async () => {
  server = createServer((req, res) => {
    const cors = { 'Access-Control-Allow-Origin': '*' }
    if (req.url?.endsWith('/with-error')) {
      res.writeHead(404, { 'Content-Type': 'application/json', ...cors }).end('{"error":"That code is not valid."}')
    } else if (req.url?.endsWith('/without-error')) {
      res.writeHead(500, { 'Content-Type': 'application/json', ...cors }).end('{}')
    } else if (req.url?.endsWith('/relay')) {
      res.writeHead(502, { 'x-relay-error': 'true', ...cors }).end('bad gateway')
    } else {
      res.writeHead(200, { 'Content-Type': 'application/json', ...cors }).end('{"ok":true}')
    }
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
})
afterAll(() => new Promise<void>((r) => server.close(() => r())))

function clientFor(url: string, kv = memoryStore()) {
  return new AccountClient({
    url,
    anonKey: 'sb_publishable_test',
    kv,
    deviceName: 'Linux · Harborview app',
    hardwareId: async () => undefined,
  })
}

describe('AccountClient', () => {
  it('signs out on this device when the service cannot be reached, and reports the signed-out state', async () => {
    const kv = memoryStore()
    storedSession(kv)
    const client = clientFor('http://127.0.0.1:9', kv)
    expect((await client.session())?.user.id).toBe('u1')
    const seen: unknown[] = []
    const sub = client.onChange((s) => seen.push(s))
    await client.signOut()
    expect(kv.map.has('sb-127-auth-token')).toBe(false)
    expect(await client.session()).toBeNull()
    expect(seen.at(-1)).toBeNull()
    sub.unsubscribe()
  })

  it('gives a stored session whose access token ran out at once, and keeps it, while the service is out of reach', async () => {
    const kv = memoryStore()
    storedSession(kv, -7200)
    const stored = kv.get('sb-127-auth-token')
    const client = clientFor('http://127.0.0.1:9', kv)
    const session = await client.session()
    expect(session?.user.id).toBe('u1')
    expect(needsRefresh(session!)).toBe(true)
    expect(kv.get('sb-127-auth-token')).toBe(stored)
  })

  it('keeps its device key in storage', () => {
    const kv = memoryStore()
    const first = clientFor(base, kv)
    expect(clientFor(base, kv).deviceKey).toBe(first.deviceKey)
    expect(kv.get('glade.device.v1')).toBe(first.deviceKey)
  })

  it.each([
    ['with-error', 'That code is not valid.'],
    ['without-error', 'Server error. Please try again.'],
    ['relay', unreachableText],
  ])('a function answer outside 2xx (%s) raises its text', async (name, text) => {
    await expect(clientFor(base).call(name, { action: 'x' })).rejects.toThrow(text)
  })

  it('no connection raises the unreachable text', async () => {
    await expect(clientFor('http://127.0.0.1:9').call('pair', { action: 'start' })).rejects.toThrow(unreachableText)
  })
})
