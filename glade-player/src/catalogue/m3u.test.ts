import { describe, expect, it } from 'vitest'
import {
  displayNameStart,
  isMovieEntry,
  itemHash,
  parsePlaylistText,
  PlaylistParser,
  providerAddress,
  readAttributes,
  readPlaylistStream,
  SeenCounts,
  stripTokenParams,
} from './m3u'

// Hundreds of parses: seconds on a loaded machine, beyond the runner's default 5 s limit (no time is checked).
const heavy = 60_000

const sample =
  '\uFEFF#EXTM3U x-tvg-url="http://epg.example/guide.xml.gz" url-tvg="http://other/guide.xml"\r\n' +
  '#EXTINF:-1 tvg-id="tf1.fr" tvg-name="TF1" tvg-logo="http://logo/tf1.png" group-title="FR| G\u00C9N\u00C9RAL" catchup-days="7",FR: TF1 HD\r\n' +
  'http://prov.example/live/u/p/1.ts?token=abc\r\n' +
  '#EXTINF:-1 tvg-name="Caf\u00E9, Cr\u00E8me" group-title="\u{1F1EB}\u{1F1F7} Sports",Channel, One\r\n' +
  '#EXTGRP:Ignored because group-title wins\r\n' +
  'http://prov.example/live/u/p/2.ts\r\n' +
  '#EXTINF:-1 tvg-name="Untitled here" timeshift="3"\r\n' +
  '#EXTGRP: News \r\n' +
  'http://prov.example/live/u/p/1.ts?token=def\r\n' +
  '#EXTINF:0 tvg-name="\u65E5\u672C\u8A9E" catchup-days="" timeshift="x",\r\n' +
  '#EXTVLCOPT:http-user-agent=Foo\r\n' +
  '\r\n' +
  'http://h/film.MKV?sig=1\r\n' +
  '#EXTINF:-1 group-title="Movies HD",Heat (1995)\r\n' +
  'http://prov.example/stream/42\r\n' +
  '#EXTINF:-1 group-title="Moviestar",Moviestar One\r\n' +
  'http://prov.example/stream/43\r\n' +
  'http://orphan.example/no-extinf.ts\r\n' +
  '#EXTINF:-1,Last without newline\r\n' +
  'http://prov.example/last.m3u8'

function hashOf(url: string) {
  return 'u' + itemHash(url)
}

describe('itemHash', () => {
  it('hashes "abc" to the known value', () => {
    expect(itemHash('abc')).toBe('1dtlchkfkb1')
  })

  it('agrees with a BigInt reference over UTF-16 code units', () => {
    const M = (1n << 32n) - 1n
    const mul = (a: bigint, b: bigint) => (a * b) & M
    function reference(s: string): string {
      let h1 = 0xdeadbeefn
      let h2 = 0x41c6ce57n
      for (let i = 0; i < s.length; i++) {
        const c = BigInt(s.charCodeAt(i))
        h1 = mul(h1 ^ c, 2654435761n)
        h2 = mul(h2 ^ c, 1597334677n)
      }
      h1 = mul(h1 ^ (h1 >> 16n), 2246822507n)
      h1 = h1 ^ mul(h2 ^ (h2 >> 13n), 3266489909n)
      h2 = mul(h2 ^ (h2 >> 16n), 2246822507n)
      h2 = h2 ^ mul(h1 ^ (h1 >> 13n), 3266489909n)
      return ((h2 & 0x1fffffn) * 4294967296n + h1).toString(36)
    }
    const samples = ['abc', '', 'http://prov.example/live/u/p/1.ts', '\u00E9\u{1F600}x', 'a'.repeat(1000)]
    for (let i = 0; i < 3000; i++) samples.push(`http://h/${i}/${(i * 7919) % 104729}`)
    for (const s of samples) {
      expect(itemHash(s)).toBe(reference(s))
    }
    expect(BigInt(parseInt(itemHash('abc'), 36))).toBe(5059922895146125n)
  })
})

describe('stripTokenParams and isMovieEntry', () => {
  it.each([
    ['http://h/a.ts', 'http://h/a.ts'],
    ['http://h/a.ts?token=1', 'http://h/a.ts'],
    ['http://h/a.ts?TOKEN=1&b=2&Sig&e=5&hdnts=x', 'http://h/a.ts?b=2'],
    ['http://h/a.ts?b=2&expires=9&c', 'http://h/a.ts?b=2&c'],
    ['http://h/a.ts?', 'http://h/a.ts?'],
  ])('%s', (input, want) => {
    expect(stripTokenParams(input)).toBe(want)
  })

  it.each([
    ['http://h/film.MKV?sig=1', 'x', true],
    ['http://h/film.mp4', '', true],
    ['http://h/film.mp4.ts', '', false],
    ['http://h/1.ts', 'Movies HD', true],
    ['http://h/1.ts', 'VOD', true],
    ['http://h/1.ts', 'films: FR', true],
    ['http://h/1.ts', 'Moviestar', false],
    ['http://h/1.ts', 'Movie_s', false],
  ])('%s in %j', (url, group, want) => {
    expect(isMovieEntry(url, group)).toBe(want)
  })
})

describe('PlaylistParser', () => {
  const want = parsePlaylistText(sample)

  it('reads entries, groups, names, catch-up and the guide address', () => {
    expect(want.epgUrl).toBe('http://epg.example/guide.xml.gz')
    expect(want.categories).toEqual([
      { id: 'live:FR| G\u00C9N\u00C9RAL', name: 'FR| G\u00C9N\u00C9RAL', type: 'live' },
      { id: 'live:\u{1F1EB}\u{1F1F7} Sports', name: '\u{1F1EB}\u{1F1F7} Sports', type: 'live' },
      { id: 'live:News', name: 'News', type: 'live' },
      { id: 'movie:Uncategorised', name: 'Uncategorised', type: 'movie' },
      { id: 'movie:Movies HD', name: 'Movies HD', type: 'movie' },
      { id: 'live:Moviestar', name: 'Moviestar', type: 'live' },
      { id: 'live:Uncategorised', name: 'Uncategorised', type: 'live' },
    ])
    const base1 = hashOf('http://prov.example/live/u/p/1.ts')
    expect(want.items).toEqual([
      {
        id: base1,
        type: 'live',
        name: 'FR: TF1 HD',
        logo: 'http://logo/tf1.png',
        categoryId: 'live:FR| G\u00C9N\u00C9RAL',
        url: 'http://prov.example/live/u/p/1.ts?token=abc',
        epgId: 'tf1.fr',
        catchupDays: 7,
      },
      {
        id: hashOf('http://prov.example/live/u/p/2.ts'),
        type: 'live',
        name: 'Channel, One',
        categoryId: 'live:\u{1F1EB}\u{1F1F7} Sports',
        url: 'http://prov.example/live/u/p/2.ts',
      },
      {
        id: base1 + '~1',
        type: 'live',
        name: 'Untitled',
        categoryId: 'live:News',
        url: 'http://prov.example/live/u/p/1.ts?token=def',
        catchupDays: 3,
      },
      {
        id: hashOf('http://h/film.MKV'),
        type: 'movie',
        name: '\u65E5\u672C\u8A9E',
        categoryId: 'movie:Uncategorised',
        url: 'http://h/film.MKV?sig=1',
      },
      {
        id: hashOf('http://prov.example/stream/42'),
        type: 'movie',
        name: 'Heat (1995)',
        categoryId: 'movie:Movies HD',
        url: 'http://prov.example/stream/42',
      },
      {
        id: hashOf('http://prov.example/stream/43'),
        type: 'live',
        name: 'Moviestar One',
        categoryId: 'live:Moviestar',
        url: 'http://prov.example/stream/43',
      },
      {
        id: hashOf('http://prov.example/last.m3u8'),
        type: 'live',
        name: 'Last without newline',
        categoryId: 'live:Uncategorised',
        url: 'http://prov.example/last.m3u8',
      },
    ])
  })

  it('gives the same library for every chunking of the bytes, down to one byte', async () => {
    const bytes = new TextEncoder().encode(sample)
    for (let size = 1; size <= bytes.length; size += size < 40 ? 1 : 97) {
      const seen: number[] = []
      const res = new Response(
        new ReadableStream<Uint8Array>({
          start(c) {
            for (let i = 0; i < bytes.length; i += size) c.enqueue(bytes.slice(i, i + size))
            c.close()
          },
        }),
      )
      const lib = await readPlaylistStream(res, (n) => seen.push(n))
      expect(lib, `chunk size ${size}`).toEqual(want)
      expect(seen[seen.length - 1]).toBe(bytes.length)
    }
  })

  it.each([
    ['lone CR (old Mac files)', (t: string) => t.replace(/\r\n|\n/g, '\r')],
    ['LF only', (t: string) => t.replace(/\r\n/g, '\n')],
    ['mixed CR, LF and CR LF', (t: string) => t.replace(/\r\n|\n/g, (_, at: number) => ['\r', '\n', '\r\n'][at % 3])],
  ])('reads every entry of a file with %s line ends, in any chunking', (_, lineEnds) => {
    const text = lineEnds(sample)
    expect(parsePlaylistText(text)).toEqual(want)
    for (const size of [1, 2, 3, 7, 64]) {
      const parser = new PlaylistParser()
      for (let i = 0; i < text.length; i += size) parser.push(text.slice(i, i + size))
      expect(parser.end(), `chunk size ${size}`).toEqual(want)
    }
  })

  it('reads a body that cannot be streamed in slices', async () => {
    const res = { body: null, text: async () => sample } as unknown as Response
    const seen: number[] = []
    expect(await readPlaylistStream(res, (n) => seen.push(n))).toEqual(want)
    expect(seen).toEqual([sample.length])
  })

  it.each([
    ['#EXTM3U', { categories: [], items: [] }],
    ['#EXTM3U\n#EXTM3U url-tvg="http://second"', { categories: [], items: [] }],
    ['#EXTM3U x-tvg-url="" url-tvg="http://g"', { categories: [], items: [], epgUrl: 'http://g' }],
  ])('%j', (text, lib) => {
    expect(parsePlaylistText(text)).toEqual(lib)
  })

  it('refuses text that is not a playlist', () => {
    expect(() => parsePlaylistText('hello\nhttp://x/1.ts\n')).toThrow('This file is not an M3U playlist.')
    expect(() => parsePlaylistText('')).toThrow('This file is not an M3U playlist.')
  })

  it('names: tvg-name only for an empty name after a comma', () => {
    const lib = parsePlaylistText(
      '#EXTINF:-1 tvg-name="X",\nhttp://a/1\n#EXTINF:-1 tvg-name="X"\nhttp://a/2\n#EXTGRP:News\n#EXTINF:-1,Y\nhttp://a/3\n',
    )
    expect(lib.items.map((i) => [i.name, i.categoryId])).toEqual([
      ['X', 'live:Uncategorised'],
      ['Untitled', 'live:Uncategorised'],
      ['Y', 'live:Uncategorised'],
    ])
  })
})

describe('entries rewritten by the helper', () => {
  const token = '0123456789abcdef0123456789abcdef'
  const other = 'fedcba9876543210fedcba9876543210'
  const provider = 'http://prov.example/live/u/p/1.ts?token=a b&x=1'
  const encoded = new URLSearchParams([['url', provider]]).toString()

  it('reads the provider address back, whatever the run token', () => {
    expect(providerAddress(`/proxy/${token}?${encoded}`)).toBe(provider)
    const one = parsePlaylistText(`#EXTM3U\n#EXTINF:-1,A\n/proxy/${token}?${encoded}\n`)
    const two = parsePlaylistText(`#EXTM3U\n#EXTINF:-1,A\n/proxy/${other}?${encoded}\n`)
    const plain = parsePlaylistText(`#EXTM3U\n#EXTINF:-1,A\n${provider}\n`)
    expect(one).toEqual(plain)
    expect(two).toEqual(plain)
  })

  it.each([
    `/proxy/${token}?url=ftp%3A%2F%2Fx`,
    `/proxy/short?url=http%3A%2F%2Fx`,
    `/proxy/${token}?url=%E0%A4%A`,
    `/other/${token}?url=http%3A%2F%2Fx`,
    `http://h/proxy/${token}?url=http%3A%2F%2Fx`,
  ])('leaves %s alone', (entry) => {
    expect(providerAddress(entry)).toBe(entry)
  })
})

describe('attribute scanning', () => {
  const reference = (line: string) => {
    const out: Record<string, string> = {}
    for (const m of line.matchAll(/([A-Za-z0-9_-]+)="([^"]*)"/g)) out[m[1].toLowerCase()] = m[2]
    return out
  }
  const referenceComma = (line: string) => {
    let inside = false
    for (let i = 0; i < line.length; i++) {
      if (line[i] === '"') inside = !inside
      else if (line[i] === ',' && !inside) return i
    }
    return -1
  }
  it(
    'agrees with the plain definitions on tricky lines',
    () => {
      const lines = [
        '#EXTINF:-1 tvg-id="a" TVG-Name="B, c" group-title="",Name',
        '=" a="b"',
        'x="a b="c"',
        'k="unterminated',
        '#EXTINF:-1 a="1" a="2" ="3" -_x9="4",n,m',
        '"quoted, comma",after',
        'a = "spaced" b="ok"',
        ',first',
        '"open, never closed',
      ]
      const alphabet = ['a', '=', '"', ',', ' ', '-', 'Z']
      for (let n = 0; n < 4000; n++) {
        let s = ''
        for (let j = 0, len = (n * 7) % 13; j < len; j++)
          s += alphabet[(n * 31 + j * 17 + ((n >> 3) ^ j)) % alphabet.length]
        lines.push(s)
      }
      const keys = ['tvg-logo', 'tvg-id', 'group-title', 'tvg-name', 'catchup-days', 'timeshift']
      const fill = [
        'tvg-logo="L"',
        'TVG-ID="I"',
        'group-title="G"',
        'tvg-name="N"',
        'catchup-days="2"',
        'Timeshift="3"',
      ]
      for (const [n, line] of lines.entries()) {
        expect(readAttributes(line), line).toEqual(reference(line))
        expect(displayNameStart(line), line).toBe(referenceComma(line))
        // the parser's own reading of an entry's attributes agrees with the general one
        const extinf = `#EXTINF:-1 ${n % 2 ? fill[n % 6] + ' ' : ''}${line} ${fill[(n * 5) % 6]}`
        const comma = referenceComma(extinf)
        const ref = reference(comma < 0 ? extinf : extinf.slice(0, comma))
        const item = parsePlaylistText(`#EXTM3U\n${extinf}\nhttp://a/b\n`).items[0]
        const days = ref['catchup-days'] ? ref['catchup-days'] : ref.timeshift
        expect(
          [item.logo, item.epgId, item.categoryId, Number(days) ? Number(days) : undefined],
          `${extinf} ${keys.join()}`,
        ).toEqual([
          ref['tvg-logo'] || undefined,
          ref['tvg-id'] || undefined,
          `live:${ref['group-title'] || 'Uncategorised'}`,
          item.catchupDays,
        ])
        expect(item.catchupDays).toBe(Number(days) ? Number(days) : undefined)
      }
    },
    heavy,
  )
})

describe('isMovieEntry against its plain definition', () => {
  it('agrees on generated addresses', () => {
    const file = /\.(?:mp4|mkv|avi|mov)(?:\?|$)/i
    const parts = ['.mp4', '.MKV', '.Avi', '.mov', '.m4v', '?', '.mp', 'x', '/', '.mp4?', '.mOv?a', '\u0130', 'MP4']
    for (let n = 0; n < 5000; n++) {
      let a = 'http://h/'
      for (let j = 0, len = n % 6; j < len; j++) a += parts[(n * 13 + j * 7 + (n >> 4)) % parts.length]
      expect(isMovieEntry(a, 'News'), a).toBe(file.test(a))
    }
  })
})

describe('SeenCounts', () => {
  it('counts like a Map through many growths and colliding slots', () => {
    const seen = new SeenCounts()
    const reference = new Map<string, number>()
    for (let n = 0; n < 20000; n++) {
      // low bits repeat every 97 keys, so that slots collide; high parts keep the keys apart
      const low = ((n % 97) * 1024 + (n % 5)) >>> 0
      const high = (n * 7) % 300
      const key = `${low}:${high}`
      const before = reference.get(key) ?? 0
      reference.set(key, before + 1)
      expect(seen.bump(low, high)).toBe(before)
    }
    expect(seen.size).toBe(reference.size)
  })
})
