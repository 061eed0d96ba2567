/// <reference types="node" />
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { GuideMap, PlaylistSource } from '../catalogue/types'
import { fetchWithTimeouts, notAnsweringText } from '../helper/helper'
import { runLibraryJob, type LibraryMessage } from './libraryJob'
import { libraryLoad, type LoadedSource } from './load'
import { librarySignature, partsSignature, splitLibrary } from './parts'
import type { LoadProgress } from './progress'

// A small provider on a loopback port: stalls, an Xtream Codes panel and an M3U list.
let server: Server
let base = ''
const panelUser = { username: 'alice', password: 'secret' }
const m3uText =
  '#EXTM3U url-tvg="http://127.0.0.1:1/guide.xml"\n' +
  Array.from(
    { length: 9000 },
    (_, i) => `#EXTINF:-1 group-title="${i % 3 ? 'News' : 'Movies'}",Ch ${i}\nhttp://p/${i}.ts\n`,
  ).join('')

function json(res: ServerResponse, v: unknown) {
  res.setHeader('Content-Type', 'application/json')
  res.end(JSON.stringify(v))
}

function handle(req: IncomingMessage, res: ServerResponse) {
  const u = new URL(req.url!, 'http://x')
  if (u.pathname === '/no-headers') return // never answers
  if (u.pathname === '/stall') {
    res.writeHead(200)
    res.write('first piece')
    return // never ends
  }
  if (u.pathname === '/list.m3u') return res.end(m3uText)
  if (u.pathname === '/broken.m3u') {
    res.statusCode = 500
    return res.end('no')
  }
  if (u.pathname === '/player_api.php') {
    if (u.searchParams.get('username') !== panelUser.username || u.searchParams.get('password') !== panelUser.password)
      return json(res, { user_info: { auth: 0 } })
    switch (u.searchParams.get('action')) {
      case null:
        return json(res, {
          user_info: {
            auth: 1,
            status: 'Active',
            exp_date: '2000000000',
            max_connections: '3',
            allowed_output_formats: ['m3u8'],
          },
          server_info: { timezone: 'UTC' },
        })
      case 'get_live_categories':
        return json(res, [{ category_id: '1', category_name: 'News' }])
      case 'get_live_streams':
        return json(res, [{ stream_id: 1, name: 'One', category_id: '1' }])
      case 'get_vod_categories':
        return json(res, [{ category_id: '2', category_name: 'Films' }])
      case 'get_vod_streams':
        return json(res, [{ stream_id: 5, name: 'Film', category_id: '2' }])
      case 'get_series_categories':
        return json(res, [])
      case 'get_series':
        return json(res, null)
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

describe('fetchWithTimeouts', () => {
  it('fails with the not-answering sentence when no headers come', async () => {
    await expect(fetchWithTimeouts(`${base}/no-headers`, 150, 150)).rejects.toThrow(notAnsweringText)
  })

  it('fails a body that stalls', async () => {
    const res = await fetchWithTimeouts(`${base}/stall`, 5000, 150)
    expect(res.status).toBe(200)
    await expect(res.text()).rejects.toThrow(notAnsweringText)
  })

  it('passes other failures on and reads whole answers', async () => {
    await expect(fetchWithTimeouts('http://127.0.0.1:1/x', 5000, 5000)).rejects.not.toThrow(notAnsweringText)
    expect(await (await fetchWithTimeouts(`${base}/list.m3u`)).text()).toBe(m3uText)
  })
})

describe('the playlist job', () => {
  it('sends items in batches of 4,000, each after "next", and reports bytes at most every 200 ms', async () => {
    const messages: LibraryMessage[] = []
    let clock = 0
    await runLibraryJob(
      { kind: 'm3u', source: { id: 's', name: 'm', kind: 'm3u', url: `${base}/list.m3u` } },
      (m) => messages.push(m),
      async () => {
        messages.push({ bytes: -1 }) // marks each acknowledgement
      },
      () => clock++,
    )
    const shape = messages.map((m) =>
      'items' in m ? m.items.length : 'ok' in m ? 'end' : m.bytes === -1 ? 'next' : 'bytes',
    )
    const batches = shape.filter((s) => typeof s === 'number')
    expect(batches).toEqual([4000, 4000, 1000])
    expect(shape.slice(-7)).toEqual([4000, 'next', 4000, 'next', 1000, 'next', 'end'])
    expect(shape.includes('bytes')).toBe(true)
    const end = messages[messages.length - 1]
    expect(end).toMatchObject({ ok: true, saved: false, epgUrl: 'http://127.0.0.1:1/guide.xml' })
  })

  it('hands over no items when the download is what the page already holds', async () => {
    const run = async (job: Parameters<typeof runLibraryJob>[0]) => {
      const messages: LibraryMessage[] = []
      await runLibraryJob(
        job,
        (m) => messages.push(m),
        async () => {},
      )
      const items = messages.flatMap((m) => ('items' in m ? m.items : []))
      return { items, end: messages.at(-1)! }
    }
    const m3u: PlaylistSource = { id: 's', name: 'm', kind: 'm3u', url: `${base}/list.m3u` }
    const panel: PlaylistSource = { id: 'x', name: 'P', kind: 'xtream', server: base, ...panelUser }
    const whole = await run({ kind: 'm3u', source: m3u })
    const held = splitLibrary({ categories: 'categories' in whole.end ? whole.end.categories : [], items: whole.items })
    const live = await run({ kind: 'xtream', source: panel, part: 'live' })
    const cases = [
      { job: { kind: 'm3u', source: m3u, known: partsSignature(held) }, unchanged: true },
      { job: { kind: 'm3u', source: m3u, known: partsSignature({ live: held.live }) }, unchanged: false },
      {
        job: {
          kind: 'xtream',
          source: panel,
          part: 'live',
          known: librarySignature({ categories: [], items: live.items }),
        },
        unchanged: false, // the categories differ
      },
    ] as const
    for (const c of cases) {
      const r = await run(c.job)
      expect(r.end).toMatchObject({ ok: true })
      expect(r.items).toHaveLength(c.unchanged ? 0 : c.job.kind === 'm3u' ? 9000 : 1)
      expect('unchanged' in r.end && r.end.unchanged).toBe(c.unchanged)
    }
    const same = await run({
      kind: 'xtream',
      source: panel,
      part: 'live',
      known: librarySignature({ categories: [{ id: 'live:1', name: 'News', type: 'live' }], items: live.items }),
    })
    expect(same.items).toEqual([])
    expect(same.end).toMatchObject({ ok: true, unchanged: true })
  })

  it('ends with the error of a failed download', async () => {
    const messages: LibraryMessage[] = []
    await runLibraryJob(
      { kind: 'm3u', source: { id: 's', name: 'm', kind: 'm3u', url: `${base}/broken.m3u` } },
      (m) => messages.push(m),
      async () => {},
    )
    expect(messages).toEqual([{ ok: false, error: 'Could not download the playlist (500).' }])
  })
})

describe('libraryLoad without workers or a cache', () => {
  function sink() {
    const state = {
      loaded: undefined as LoadedSource | undefined,
      error: undefined as string | undefined,
      progress: undefined as LoadProgress | undefined,
      guide: undefined as GuideMap | undefined,
    }
    return {
      state,
      sink: {
        setLoaded: (l: LoadedSource | undefined) => (state.loaded = l),
        setError: (e: string | undefined) => (state.error = e),
        setProgress: (p: LoadProgress | undefined) => (state.progress = p),
        setGuide: (g: GuideMap) => (state.guide = g),
      },
    }
  }
  const xtream = (password: string): PlaylistSource => ({
    id: 'x1',
    name: 'P',
    kind: 'xtream',
    server: base,
    username: 'alice',
    password,
  })

  it('loads an Xtream Codes account on the main thread', async () => {
    const { state, sink: s } = sink()
    await libraryLoad({ source: xtream('secret'), sink: s, signal: new AbortController().signal })
    expect(state.error).toBeUndefined()
    const lib = state.loaded!.library
    expect(lib.items.map((i) => i.id)).toEqual(['l1', 'm5'])
    expect(lib.byPart.live[0].url).toMatch(/\/live\/alice\/secret\/1\.m3u8$/)
    expect(lib.categories.map((c) => c.id)).toEqual(['live:1', 'movie:2'])
    expect(state.loaded!.expires).toBe(2_000_000_000_000)
    expect(state.loaded!.xtream!.maxConnections).toBe(3)
  })

  it('shows a refused login and loads nothing', async () => {
    const { state, sink: s } = sink()
    await libraryLoad({ source: xtream('wrong'), sink: s, signal: new AbortController().signal })
    expect(state.error).toBe('Wrong username or password.')
    expect(state.loaded).toBeUndefined()
  })

  it('loads an M3U link and reports a failed one', async () => {
    const { state, sink: s } = sink()
    await libraryLoad({
      source: { id: 'm1', name: 'M', kind: 'm3u', url: `${base}/list.m3u` },
      sink: s,
      signal: new AbortController().signal,
    })
    expect(state.loaded!.library.byPart.live.length).toBe(6000)
    expect(state.loaded!.library.byPart.movie.length).toBe(3000)
    expect(state.loaded!.xtream).toBeUndefined()
    const failed = sink()
    await libraryLoad({
      source: { id: 'm2', name: 'M', kind: 'm3u', url: `${base}/broken.m3u` },
      sink: failed.sink,
      signal: new AbortController().signal,
    })
    expect(failed.state.error).toBe('Could not download the playlist (500).')
  })

  it('publishes nothing once a newer run has started', async () => {
    const { state, sink: s } = sink()
    const ctl = new AbortController()
    const run = libraryLoad({ source: xtream('secret'), sink: s, signal: ctl.signal })
    ctl.abort()
    await run
    expect(state.loaded).toBeUndefined()
  })
})
