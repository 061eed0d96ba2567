/// <reference types="node" />
// Paths of the library loading that the loopback provider alone does not show: the library handed over by the
// add-playlist form, the live part's head start, the worker's byte reports and the time limit on cache reads.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import type { CatalogueLibrary, GuideMap, PlaylistSource } from '../catalogue/types'
import { cachedReadLimitMs, readCachedPart } from './libraryInWorker'
import { byteReportMs, runLibraryJob, type LibraryMessage } from './libraryJob'
import { libraryLoad, type LoadedSource } from './load'

let server: Server
let base = ''
const requests: { path: string; action: string | null; at: number }[] = []
const liveDelayMs = 2500
const entries = (n: number) =>
  Array.from({ length: n }, (_, i) => `#EXTINF:-1 group-title="G",Ch ${i}\nhttp://p/${i}.ts\n`).join('')

function json(res: ServerResponse, v: unknown) {
  res.setHeader('Content-Type', 'application/json')
  res.end(JSON.stringify(v))
}

function handle(req: IncomingMessage, res: ServerResponse) {
  const u = new URL(req.url!, 'http://x')
  const action = u.searchParams.get('action')
  requests.push({ path: u.pathname, action, at: Date.now() })
  if (u.pathname === '/pieces.m3u') {
    // the list in 30 pieces, a few milliseconds apart: the reader sees each piece on its own
    const text = '#EXTM3U\n' + entries(3000)
    const size = Math.ceil(text.length / 30)
    res.writeHead(200, { 'Content-Type': 'text/plain' })
    let i = 0
    const next = () => {
      if (i >= text.length) return res.end()
      res.write(text.slice(i, i + size))
      i += size
      setTimeout(next, 4)
    }
    return next()
  }
  if (u.pathname === '/added.m3u') return res.end('#EXTM3U\n' + entries(5))
  if (u.pathname === '/panel/player_api.php') {
    switch (action) {
      case null:
        return json(res, { user_info: { auth: 1, status: 'Active' }, server_info: { timezone: 'UTC' } })
      case 'get_live_categories':
      case 'get_vod_categories':
      case 'get_series_categories':
        return json(res, [])
      case 'get_live_streams':
        return void setTimeout(() => json(res, [{ stream_id: 1, name: 'One', category_id: '1' }]), liveDelayMs)
      case 'get_vod_streams':
        return json(res, [{ stream_id: 5, name: 'Film', category_id: '2' }])
      case 'get_series':
        return json(res, [])
    }
  }
  res.statusCode = 404
  res.end()
}

beforeAll(async () => {
  server = createServer(handle)
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
})
afterAll(() => {
  server.closeAllConnections()
  server.close()
})

function sink() {
  const state = { loaded: [] as LoadedSource[], error: undefined as string | undefined }
  return {
    state,
    sink: {
      setLoaded: (l: LoadedSource | undefined) => {
        if (l) state.loaded.push(l)
      },
      setError: (e: string | undefined) => (state.error = e),
      setProgress: () => {},
      setGuide: (g: GuideMap) => void g,
    },
  }
}

describe('the library handed over by the add-playlist form', () => {
  it('is published as it is, without downloading the playlist again', async () => {
    requests.length = 0
    const source: PlaylistSource = { id: 'added', name: 'New', kind: 'm3u', url: `${base}/added.m3u` }
    const handedOver: CatalogueLibrary = {
      categories: [
        { id: 'live:g', name: 'G', type: 'live' },
        { id: 'movie:f', name: 'F', type: 'movie' },
      ],
      items: [
        { id: 'a', type: 'live', name: 'A', categoryId: 'live:g', url: 'http://p/a.ts' },
        { id: 'b', type: 'live', name: 'B', categoryId: 'live:g', url: 'http://p/b.ts' },
        { id: 'm', type: 'movie', name: 'M', categoryId: 'movie:f', url: 'http://p/m.mp4' },
      ],
      epgUrl: 'http://guide.invalid/g.xml',
    }
    const { state, sink: s } = sink()
    await libraryLoad({ source, handedOver, sink: s, signal: new AbortController().signal })
    expect(state.error).toBeUndefined()
    expect(state.loaded).toHaveLength(1)
    const lib = state.loaded[0].library
    expect(lib.byPart.live.map((i) => i.id)).toEqual(['a', 'b'])
    expect(lib.byPart.movie.map((i) => i.id)).toEqual(['m'])
    expect(lib.epgUrl).toBe('http://guide.invalid/g.xml')
    expect(requests.filter((r) => r.path === '/added.m3u')).toEqual([])
  })
})

describe("the live part's head start", () => {
  it('starts films and series 1 s after the live part, without waiting for it to finish', async () => {
    requests.length = 0
    const source: PlaylistSource = {
      id: 'panel',
      name: 'P',
      kind: 'xtream',
      server: `${base}/panel`,
      username: 'u',
      password: 'p',
    }
    const { state, sink: s } = sink()
    await libraryLoad({ source, sink: s, signal: new AbortController().signal })
    expect(state.error).toBeUndefined()
    const at = (action: string) => requests.find((r) => r.action === action)!.at
    const live = at('get_live_streams')
    for (const action of ['get_vod_streams', 'get_series']) {
      const gap = at(action) - live
      expect(gap).toBeGreaterThanOrEqual(950)
      expect(gap).toBeLessThan(liveDelayMs - 500)
    }
    expect(state.loaded.at(-1)!.library.byPart.movie.map((i) => i.id)).toEqual(['m5'])
  })
})

describe("the worker's byte reports", () => {
  it('are posted at most every 200 ms, the first at once', async () => {
    const messages: LibraryMessage[] = []
    let clock = 0
    let calls = 0
    // every look at the clock moves it 50 ms on: a report may go out on every fourth progress call
    const now = () => {
      calls++
      return (clock += 50)
    }
    await runLibraryJob(
      { kind: 'm3u', source: { id: 's', name: 'm', kind: 'm3u', url: `${base}/pieces.m3u` } },
      (m) => messages.push(m),
      async () => {},
      now,
    )
    expect(messages.at(-1)).toMatchObject({ ok: true })
    const reports = messages.filter((m): m is { bytes: number } => 'bytes' in m && !('ok' in m))
    expect(calls).toBeGreaterThanOrEqual(20)
    expect(byteReportMs / 50).toBe(4)
    expect(reports).toHaveLength(Math.ceil(calls / 4))
    expect(reports.map((r) => r.bytes)).toEqual([...reports.map((r) => r.bytes)].sort((a, b) => a - b))
  })
})

describe('reading a cached part', () => {
  // A worker that takes the job and answers only when told to (or never): the cache read stalls.
  let answer: ((w: StalledWorker) => void) | undefined
  class StalledWorker {
    onmessage: ((e: MessageEvent) => void) | null = null
    onerror: ((e: ErrorEvent) => void) | null = null
    constructor() {
      workers.push(this)
    }
    postMessage() {
      answer?.(this)
    }
    terminate() {}
  }
  let workers: StalledWorker[] = []
  const globals = globalThis as { Worker?: unknown }

  afterEach(() => {
    vi.useRealTimers()
    delete globals.Worker
    workers = []
    answer = undefined
  })

  it('counts as nothing cached after 20 s', async () => {
    vi.useFakeTimers()
    globals.Worker = StalledWorker
    let result: unknown = 'pending'
    void readCachedPart('s', 'live').then((r) => (result = r))
    await vi.advanceTimersByTimeAsync(cachedReadLimitMs - 1)
    expect(result).toBe('pending')
    await vi.advanceTimersByTimeAsync(1)
    expect(result).toBeUndefined()
    expect(workers).toHaveLength(1)
  })

  it('gives the part when it comes within the 20 s', async () => {
    vi.useFakeTimers()
    globals.Worker = StalledWorker
    answer = (w) =>
      setTimeout(() => {
        w.onmessage?.({ data: { items: [{ id: 'a', type: 'live', name: 'A', categoryId: 'g' }] } } as MessageEvent)
        w.onmessage?.({ data: { ok: true, categories: [], saved: true, at: 7, bytes: 99 } } as MessageEvent)
      }, cachedReadLimitMs - 1000)
    let result: unknown = 'pending'
    void readCachedPart('s', 'live').then((r) => (result = r))
    await vi.advanceTimersByTimeAsync(cachedReadLimitMs - 500)
    expect(result).toEqual({
      categories: [],
      items: [{ id: 'a', type: 'live', name: 'A', categoryId: 'g' }],
      at: 7,
      bytes: 99,
    })
  })
})
