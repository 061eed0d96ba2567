import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'

import { createClient } from '@supabase/supabase-js'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { readSynced } from './sync'
import { applySynced, emptyUserData, type ProgressEntry, type SyncedData } from './userData'

// A service whose user_data row is the text in `rowText` (written by another device, or by hand).
let rowText = '{}'
let server: Server
let base = ''
beforeAll(async () => {
  server = createServer((req, res) => {
    const cors = { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' }
    res.writeHead(200, cors).end(req.url?.startsWith('/rest/v1/user_data?') ? `[${rowText}]` : '{}')
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
})
afterAll(() => new Promise<void>((r) => server.close(() => r())))

// The page's client library, signed in as u1 with a session stored an instant ago.
function signedIn() {
  const now = Math.floor(Date.now() / 1000)
  const b64 = (o: object) => Buffer.from(JSON.stringify(o)).toString('base64url')
  const session = {
    access_token: `${b64({ alg: 'HS256' })}.${b64({ sub: 'u1', exp: now + 3600 })}.sig`,
    refresh_token: 'r',
    token_type: 'bearer',
    expires_in: 3600,
    expires_at: now + 3600,
    user: { id: 'u1', aud: 'authenticated', app_metadata: {}, user_metadata: {}, created_at: '' },
  }
  const map = new Map([['test-auth', JSON.stringify(session)]])
  return createClient(base, 'sb_publishable_test', {
    auth: {
      storage: { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v), removeItem: () => {} },
      storageKey: 'test-auth',
      autoRefreshToken: false,
      detectSessionInUrl: false,
    },
  })
}

const entry = (updated: number): ProgressEntry => ({ position: 10, duration: 100, updated, name: 'Blue Hour' })

describe('readSynced', () => {
  // Each column of the row with good entries beside malformed ones, and what is read of it.
  it.each<[string, string, Partial<SyncedData>]>([
    [
      'progress entries that are null, not objects or missing a field',
      `"progress": {"a": ${JSON.stringify(entry(5))}, "b": null, "c": "x", "d": 7, "e": [1],
        "f": {"position": "10", "duration": 100, "updated": 5, "name": "x"},
        "g": {"position": 10, "duration": 100, "updated": 5}}`,
      { progress: { a: entry(5) } },
    ],
    [
      'favourites that are not a list, and ids that are not texts',
      `"favorites": {"a": ["1", 2, null, "3"], "b": "abc", "c": 5, "d": null, "e": {"0": "x"}}`,
      { favorites: { a: ['1', '3'] } },
    ],
    [
      'change times that are not maps of numbers',
      `"favorites_changed": {"a": {"1": 5, "2": "5", "3": null}, "b": 7, "c": null, "d": ["x"]}`,
      { favoritesChanged: { a: { '1': 5 } } },
    ],
    [
      'a "__proto__" key',
      `"favorites": {"__proto__": ["x"], "a": ["1"]}, "progress": {"__proto__": ${JSON.stringify(entry(5))}}`,
      { favorites: { a: ['1'] }, progress: {} },
    ],
    [
      'columns that are not maps',
      `"favorites": ["a"], "favorites_changed": "x", "progress": null`,
      { favorites: {}, favoritesChanged: {}, progress: {} },
    ],
  ])('drops %s; the merge takes the rest', async (_what, columns, expected) => {
    rowText = `{${columns}, "updated_at": "2026-11-06T10:00:00Z"}`
    const { data: remote } = await readSynced(signedIn())
    for (const [column, value] of Object.entries(expected)) expect(remote[column as keyof SyncedData]).toEqual(value)
    expect(Object.getPrototypeOf(remote.favorites)).toBe(Object.prototype)
    expect(Object.getPrototypeOf(remote.progress)).toBe(Object.prototype)

    // Merged into a device's data that holds the same keys, as the frame does inside its state update.
    const local = {
      ...emptyUserData('u1'),
      favorites: { a: ['9'], b: ['9'], c: ['9'] },
      favoritesChanged: { a: { '9': 1 }, b: { '9': 1 } },
      progress: { a: entry(1), b: entry(4), c: entry(4) },
    }
    const merged = applySynced(local, remote, true)
    expect(merged.progress.b).toEqual(entry(4))
    expect(merged.favorites.b).toEqual(['9'])
    expect(merged.favorites.a).toEqual(expect.arrayContaining(['9', ...(remote.favorites.a ?? [])]))
  })
})
