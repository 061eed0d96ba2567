import { describe, expect, it } from 'vitest'
import { parseGuide } from './guide'
import { PlaylistParser, parsePlaylistText } from './m3u'

// Hundreds of parses: seconds on a loaded machine, beyond the runner's default 5 s limit (no time is checked).
const heavy = 60_000

// Generated inputs for the two parsers of outside text: a small deterministic generator of M3U-ish and XMLTV-ish
// pieces, so that odd combinations (quotes, commas, CR, BOM, stray tags, cut elements) are met in bulk.
function random(seed: number) {
  let s = seed >>> 0
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0
    return s / 4294967296
  }
}

const m3uPieces = [
  '#EXTM3U',
  ' url-tvg="http://g/x.xml"',
  '\n',
  '\r\n',
  '\uFEFF',
  '#EXTINF:-1',
  ' tvg-id="a"',
  ' TVG-NAME="N, m"',
  ' group-title="G"',
  ' group-title=""',
  ' catchup-days="3"',
  ' timeshift="x"',
  ',',
  'Name',
  ' ',
  '"',
  '=',
  '#EXTGRP:News',
  '#EXTVLCOPT:x=y',
  'http://h/a.ts?token=1',
  'http://h/a.ts?token=2',
  'http://h/f.MKV?sig=',
  '/proxy/0123456789abcdef0123456789abcdef?url=http%3A%2F%2Fh%2Fb.ts',
  '\u00E9',
  '\u{1F600}',
  '#',
  'VOD',
]

const xmlPieces = [
  '<programme',
  ' start="20240310200000 +0100"',
  ' stop="20240310210000 +0100"',
  ' channel="c1"',
  ' channel="c2"',
  ' channel=""',
  '>',
  '/>',
  '<title>',
  'T &amp; U',
  '</title>',
  '<desc>',
  '<![CDATA[a<b]]>',
  '</desc>',
  '</programme>',
  '<programmes>',
  ' start="2024-03-10"',
  '&lt;',
  '\n',
  ' ',
  '"',
  '<title lang="x">',
  '<programme-x>',
]

function build(rnd: () => number, pieces: string[], n: number) {
  let s = ''
  for (let i = 0; i < n; i++) s += pieces[Math.floor(rnd() * pieces.length)]
  return s
}

function outcome(f: () => unknown): unknown {
  try {
    return f()
  } catch (e) {
    return { error: (e as Error).message }
  }
}

describe('generated playlists', () => {
  it(
    'parse the same in any chunking and fail only as "not a playlist"',
    () => {
      const rnd = random(7)
      for (let n = 0; n < 400; n++) {
        const text = build(rnd, m3uPieces, 5 + Math.floor(rnd() * 60))
        const whole = outcome(() => parsePlaylistText(text))
        if (whole && typeof whole === 'object' && 'error' in whole)
          expect(whole).toEqual({ error: 'This file is not an M3U playlist.' })
        const parser = new PlaylistParser()
        const chunked = outcome(() => {
          let at = 0
          while (at < text.length) {
            const size = 1 + Math.floor(rnd() * 12)
            parser.push(text.slice(at, at + size))
            at += size
          }
          return parser.end()
        })
        expect(chunked, JSON.stringify(text)).toEqual(whole)
      }
    },
    heavy,
  )
})

describe('generated guides', () => {
  it('never fail and keep only readable programmes, sorted', () => {
    const rnd = random(11)
    for (let n = 0; n < 400; n++) {
      const text = build(rnd, xmlPieces, 5 + Math.floor(rnd() * 80))
      const map = parseGuide(text)
      for (const [channel, list] of map) {
        expect(channel).not.toBe('')
        for (let i = 0; i < list.length; i++) {
          expect(Number.isNaN(list[i].start) || Number.isNaN(list[i].stop)).toBe(false)
          if (i > 0) expect(list[i - 1].start).toBeLessThanOrEqual(list[i].start)
        }
      }
    }
  })
})
