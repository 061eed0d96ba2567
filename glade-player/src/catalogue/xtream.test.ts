import { describe, expect, it } from 'vitest'
import { loadSource } from './source'
import type { PlaylistSource } from './types'
import { XtreamClient, positiveInt } from './xtream'

const source: PlaylistSource = {
  id: 's1',
  name: 'Panel',
  kind: 'xtream',
  server: 'panel.example:8080///',
  username: 'us er',
  password: 'p&ss/1',
}

type Answers = Record<string, unknown>

/** A fetcher over fixed panel answers keyed by action ("" for login); records the addresses asked. */
function panel(answers: Answers, asked: string[] = []) {
  return async (url: string) => {
    asked.push(url)
    const u = new URL(url)
    const action = u.searchParams.get('action') ?? ''
    if (!(action in answers)) return new Response('no', { status: 404 })
    const a = answers[action]
    return new Response(typeof a === 'string' ? a : JSON.stringify(a))
  }
}

const loginOk = (user: Record<string, unknown> = {}, server: Record<string, unknown> = {}) => ({
  user_info: { auth: 1, status: 'Active', exp_date: '1893456000', max_connections: '2', ...user },
  server_info: { timezone: 'Europe/Berlin', ...server },
})

describe('XtreamClient addresses', () => {
  it('builds the base, api, stream and guide addresses', async () => {
    const asked: string[] = []
    const c = new XtreamClient(source, panel({ get_live_categories: [] }, asked), 'ts')
    expect(c.base).toBe('http://panel.example:8080')
    expect(c.path('live', 5, 'ts')).toBe('http://panel.example:8080/live/us%20er/p%26ss%2F1/5.ts')
    expect(c.epgUrl()).toBe('http://panel.example:8080/xmltv.php?username=us+er&password=p%26ss%2F1')
    await c.api('get_live_categories', '&x=1')
    expect(asked).toEqual([
      'http://panel.example:8080/player_api.php?username=us+er&password=p%26ss%2F1&action=get_live_categories&x=1',
    ])
  })

  it.each([
    ['https://panel.example/', 'https://panel.example'],
    ['HTTP://Panel.example', 'http://Panel.example'],
    ['HtTpS://panel.example', 'https://panel.example'],
    ['panel.example', 'http://panel.example'],
  ])('base of %s', (server, base) => {
    expect(new XtreamClient({ ...source, server }, panel({})).base).toBe(base)
  })
})

describe('login', () => {
  it.each([
    [{ user_info: { auth: 0 } }, 'Wrong username or password.'],
    [{ user_info: { auth: '0', status: 'Active' } }, 'Wrong username or password.'],
    [{}, 'Wrong username or password.'],
    [null, 'Wrong username or password.'],
    [{ user_info: { auth: 1, status: 'Expired' } }, 'Account is Expired.'],
    [{ user_info: { auth: '1', status: 'Banned' } }, 'Account is Banned.'],
    ['<html>', /JSON/],
  ])('%j fails with %s', async (answer, message) => {
    const c = new XtreamClient(source, panel({ '': answer }))
    await expect(c.login()).rejects.toThrow(message)
  })

  it('fails with the status of a refused request', async () => {
    const c = new XtreamClient(source, async () => new Response('', { status: 503 }))
    await expect(c.login()).rejects.toThrow('Server answered 503')
  })

  it('takes expiry, connections and time zone', async () => {
    const c = new XtreamClient(source, panel({ '': loginOk() }), 'ts')
    expect(await c.login()).toEqual({ expires: new Date(1893456000 * 1000), maxConnections: 2 })
    expect(c.timezone).toBe('Europe/Berlin')
    const d = new XtreamClient(
      source,
      panel({ '': loginOk({ exp_date: null, max_connections: '0' }, { timezone: '' }) }),
    )
    expect(await d.login()).toEqual({})
    expect(d.maxConnections).toBeUndefined()
    expect(d.timezone).toBeUndefined()
  })

  it.each([
    ['ts', ['m3u8'], 'm3u8'],
    ['ts', [], 'ts'],
    ['ts', undefined, 'ts'],
    ['ts', ['ts', 'm3u8'], 'ts'],
    ['ts', ['rtmp'], 'ts'],
    ['m3u8', ['ts'], 'ts'],
    ['m3u8', ['m3u8', 'ts'], 'm3u8'],
  ])('prefer %s with formats %j uses %s', async (prefer, formats, ext) => {
    const c = new XtreamClient(source, panel({ '': loginOk({ allowed_output_formats: formats }) }), prefer)
    await c.login()
    expect(c.liveExt).toBe(ext)
    expect(c.channels([{ stream_id: 1, category_id: 2, name: 'A' }])[0].url).toMatch(new RegExp(`/1\\.${ext}$`))
  })
})

describe('catalogue parts', () => {
  const answers: Answers = {
    '': loginOk(),
    get_live_categories: [{ category_id: '1', category_name: 'FR| News' }],
    get_live_streams: [
      {
        stream_id: 10,
        name: 'TF1',
        stream_icon: 'http://i/1.png',
        category_id: '1',
        epg_channel_id: 'tf1.fr',
        tv_archive: 1,
        tv_archive_duration: '3',
      },
      {
        stream_id: '11',
        name: 'Arte',
        stream_icon: '',
        category_id: '1',
        epg_channel_id: null,
        tv_archive: 1,
        tv_archive_duration: 0,
      },
      { stream_id: 12, name: 'M6', category_id: '1', tv_archive: 0, tv_archive_duration: 5 },
    ],
    get_vod_categories: null,
    get_vod_streams: [
      {
        stream_id: 20,
        name: 'Heat',
        category_id: '5',
        container_extension: 'mkv',
        year: '1995',
        rating: 8.1,
        tmdb: '949',
      },
      { stream_id: 21, name: 'Dune', category_id: '5', rating: 0, tmdb: '', tmdb_id: 438631, year: '' },
      { stream_id: 22, name: 'X', category_id: '5', rating: '', tmdb: '-3', tmdb_id: '1.5' },
    ],
    get_series_categories: [{ category_id: 9, category_name: 'Drama' }],
    get_series: [{ series_id: '30', name: 'Show', cover: 'http://i/c.jpg', category_id: 9, plot: '' }],
  }

  it('loads a whole source', async () => {
    const got = await loadSource(source, panel(answers), 'ts')
    expect(got.expires).toBe(1893456000 * 1000)
    expect(got.client?.maxConnections).toBe(2)
    const b = 'http://panel.example:8080'
    expect(got.library).toEqual({
      categories: [
        { id: 'live:1', name: 'FR| News', type: 'live' },
        { id: 'series:9', name: 'Drama', type: 'series' },
      ],
      items: [
        {
          id: 'l10',
          type: 'live',
          name: 'TF1',
          logo: 'http://i/1.png',
          categoryId: 'live:1',
          url: `${b}/live/us%20er/p%26ss%2F1/10.ts`,
          epgId: 'tf1.fr',
          streamId: 10,
          catchupDays: 3,
        },
        {
          id: 'l11',
          type: 'live',
          name: 'Arte',
          categoryId: 'live:1',
          url: `${b}/live/us%20er/p%26ss%2F1/11.ts`,
          streamId: 11,
          catchupDays: 1,
        },
        {
          id: 'l12',
          type: 'live',
          name: 'M6',
          categoryId: 'live:1',
          url: `${b}/live/us%20er/p%26ss%2F1/12.ts`,
          streamId: 12,
        },
        {
          id: 'm20',
          type: 'movie',
          name: 'Heat',
          categoryId: 'movie:5',
          url: `${b}/movie/us%20er/p%26ss%2F1/20.mkv`,
          year: '1995',
          rating: '8.1',
          tmdb: 949,
        },
        {
          id: 'm21',
          type: 'movie',
          name: 'Dune',
          categoryId: 'movie:5',
          url: `${b}/movie/us%20er/p%26ss%2F1/21.mp4`,
          tmdb: 438631,
        },
        { id: 'm22', type: 'movie', name: 'X', categoryId: 'movie:5', url: `${b}/movie/us%20er/p%26ss%2F1/22.mp4` },
        { id: 's30', type: 'series', name: 'Show', logo: 'http://i/c.jpg', categoryId: 'series:9', seriesId: 30 },
      ],
      epgUrl: `${b}/xmltv.php?username=us+er&password=p%26ss%2F1`,
    })
  })

  it('reports bytes of the streams answer', async () => {
    const seen: number[] = []
    const c = new XtreamClient(source, panel(answers))
    await c.loadPart('live', (n) => seen.push(n))
    expect(seen.length).toBeGreaterThan(0)
    expect(seen[seen.length - 1]).toBe(new TextEncoder().encode(JSON.stringify(answers.get_live_streams)).length)
  })

  it('sorts episodes by season and number', async () => {
    const c = new XtreamClient(
      source,
      panel({
        get_series_info: {
          episodes: {
            '2': [{ id: 7, episode_num: 1, title: 'S2E1', container_extension: 'mkv', info: { tmdb_id: '55' } }],
            '1': [
              { id: '5', episode_num: '2', title: 'S1E2', info: {} },
              { id: '4', episode_num: 1, title: 'S1E1' },
            ],
          },
        },
      }),
    )
    const eps = await c.episodes(30)
    expect(eps.map((e) => [e.id, e.season, e.episode, e.title, e.url.split('/').pop(), e.tmdb])).toEqual([
      ['4', 1, 1, 'S1E1', '4.mp4', undefined],
      ['5', 1, 2, 'S1E2', '5.mp4', undefined],
      ['7', 2, 1, 'S2E1', '7.mkv', 55],
    ])
    expect(await new XtreamClient(source, panel({ get_series_info: { info: {} } })).episodes(1)).toEqual([])
  })

  it('reads the seasons of panels that send a list of season lists', async () => {
    const c = new XtreamClient(
      source,
      panel({
        get_series_info: {
          episodes: [
            [
              { id: '11', season: 1, episode_num: 1, title: 'One' },
              { id: '12', season: '1', episode_num: '2', title: 'Two' },
            ],
            [{ id: '21', season: 2, episode_num: 1, title: 'Three', container_extension: 'mkv' }],
            [{ id: '31', episode_num: 1, title: 'No season given' }],
          ],
        },
      }),
    )
    const eps = await c.episodes(9)
    expect(eps.map((e) => [e.id, e.season, e.episode, e.url.split('/').pop()])).toEqual([
      ['11', 1, 1, '11.mp4'],
      ['12', 1, 2, '12.mp4'],
      ['21', 2, 1, '21.mkv'],
      ['31', 3, 1, '31.mp4'],
    ])
  })

  it.each([
    [5, 5],
    ['7', 7],
    [' 12 ', 12],
    [0, undefined],
    ['-1', undefined],
    ['1.5', undefined],
    ['abc', undefined],
    [null, undefined],
    ['', undefined],
  ])('positiveInt(%j) = %j', (v, want) => {
    expect(positiveInt(v)).toBe(want)
  })
})

describe('catchupUrl', () => {
  const at = (iso: string) => Date.parse(iso)
  function client(timezone?: string, liveExt = 'ts') {
    const c = new XtreamClient({ ...source, server: 'http://p' }, panel({}))
    c.timezone = timezone
    c.liveExt = liveExt
    return c
  }

  it.each([
    // 60 minutes, Berlin winter time
    ['Europe/Berlin', '2024-03-10T20:00:00Z', '2024-03-10T21:00:00Z', '60/2024-03-10:21-00'],
    // a 20-second span counts as one minute; a half minute rounds up
    ['Europe/Berlin', '2024-03-10T20:00:00Z', '2024-03-10T20:00:20Z', '1/2024-03-10:21-00'],
    ['UTC', '2024-03-10T20:00:00Z', '2024-03-10T20:01:30Z', '2/2024-03-10:20-00'],
    [undefined, '2024-03-10T20:00:00Z', '2024-03-10T19:00:00Z', '1/2024-03-10:20-00'],
    // midnight in the server's zone is hour 00 of the next day
    ['Europe/Berlin', '2024-03-10T23:00:00Z', '2024-03-11T00:30:00Z', '90/2024-03-11:00-00'],
    ['UTC', '2024-12-31T23:59:00Z', '2025-01-01T00:29:00Z', '30/2024-12-31:23-59'],
    ['America/New_York', '2024-01-01T04:30:00Z', '2024-01-01T05:00:00Z', '30/2023-12-31:23-30'],
    // across the spring change (Berlin 02:00 CET -> 03:00 CEST, 01:00 UTC)
    ['Europe/Berlin', '2024-03-31T00:30:00Z', '2024-03-31T01:30:00Z', '60/2024-03-31:01-30'],
    ['Europe/Berlin', '2024-03-31T01:30:00Z', '2024-03-31T02:00:00Z', '30/2024-03-31:03-30'],
    // across the autumn change: 02:30 local happens twice
    ['Europe/Berlin', '2024-10-27T00:30:00Z', '2024-10-27T01:30:00Z', '60/2024-10-27:02-30'],
    ['Europe/Berlin', '2024-10-27T01:30:00Z', '2024-10-27T02:30:00Z', '60/2024-10-27:02-30'],
  ])('%s %s..%s', (tz, start, stop, want) => {
    expect(client(tz).catchupUrl(77, at(start), new Date(at(stop)))).toBe(
      `http://p/timeshift/us%20er/p%26ss%2F1/${want}/77.ts`,
    )
  })

  it('uses the live extension and fails for an unknown zone', () => {
    expect(client('UTC', 'm3u8').catchupUrl(1, 0, 3_600_000)).toBe(
      'http://p/timeshift/us%20er/p%26ss%2F1/60/1970-01-01:00-00/1.m3u8',
    )
    expect(() => client('Nowhere/Atlantis').catchupUrl(1, 0, 60_000)).toThrow()
  })
})

describe('loadSource for M3U', () => {
  const m3u: PlaylistSource = { id: 'm', name: 'M', kind: 'm3u', url: 'http://h/list.m3u' }

  it('fails with the status of a refused download', async () => {
    await expect(loadSource(m3u, async () => new Response('', { status: 404 }))).rejects.toThrow(
      'Could not download the playlist (404).',
    )
  })

  it('lets the source guide address replace the playlist one', async () => {
    const text = '#EXTM3U url-tvg="http://own"\n#EXTINF:-1,A\nhttp://h/1.ts\n'
    const fetched = await loadSource(m3u, async () => new Response(text))
    expect(fetched.library.epgUrl).toBe('http://own')
    const mine = await loadSource({ ...m3u, epgUrl: 'http://mine' }, async () => new Response(text))
    expect(mine.library.epgUrl).toBe('http://mine')
    const file = await loadSource({ id: 'f', name: 'F', kind: 'm3u-file', text }, async () => {
      throw new Error('no fetch for files')
    })
    expect(file.library.items).toEqual(fetched.library.items)
  })
})
