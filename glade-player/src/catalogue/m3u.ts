// M3U playlists: an incremental line parser that turns #EXTINF entries into catalogue categories and items.

import { readBodyText } from './bodyText'
import type { CatalogueCategory, CatalogueItem, CatalogueLibrary, CataloguePart, OnBytes } from './types'

/** cyrb53 (seed 0) over the UTF-16 code units, in base 36. */
export function itemHash(text: string): string {
  return base36(itemHashValue(text))
}

/** The cyrb53 value itself, at most 53 bits. */
export function itemHashValue(text: string): number {
  hashParts(text)
  return 4294967296 * hashHigh + hashLow
}

// hashParts leaves its result here: the low 32 bits and the high 21 bits (no allocation per call).
let hashLow = 0
let hashHigh = 0

function hashParts(text: string): void {
  let h1 = 0xdeadbeef
  let h2 = 0x41c6ce57
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    h1 = Math.imul(h1 ^ c, 2654435761)
    h2 = Math.imul(h2 ^ c, 1597334677)
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507)
  h1 ^= Math.imul(h2 ^ (h2 >>> 13), 3266489909)
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507)
  h2 ^= Math.imul(h1 ^ (h1 >>> 13), 3266489909)
  hashLow = h1 >>> 0
  hashHigh = 2097151 & h2
}

/**
 * Entries seen per base id, keyed by the hash behind the id: an open-addressing table over typed arrays, which
 * is several times faster than a Map with number keys for lists of 100,000 entries.
 */
export class SeenCounts {
  private low = new Uint32Array(8192)
  private high = new Int32Array(8192).fill(-1)
  private counts = new Uint32Array(8192)
  private used = 0

  /** Counts one more entry with this hash and gives the number that came before it. */
  bump(low: number, high: number): number {
    if (this.used * 2 >= this.high.length) this.grow()
    const mask = this.high.length - 1
    let i = low & mask
    for (;;) {
      const h = this.high[i]
      if (h === -1) {
        this.high[i] = high
        this.low[i] = low
        this.counts[i] = 1
        this.used++
        return 0
      }
      if (h === high && this.low[i] === low) return this.counts[i]++
      i = (i + 1) & mask
    }
  }

  get size(): number {
    return this.used
  }

  private grow(): void {
    const { low, high, counts } = this
    const size = high.length * 2
    this.low = new Uint32Array(size)
    this.high = new Int32Array(size).fill(-1)
    this.counts = new Uint32Array(size)
    const mask = size - 1
    for (let j = 0; j < high.length; j++) {
      if (high[j] === -1) continue
      let i = low[j] & mask
      while (this.high[i] !== -1) i = (i + 1) & mask
      this.high[i] = high[j]
      this.low[i] = low[j]
      this.counts[i] = counts[j]
    }
  }
}

/** A non-negative integer below 2^53 in base 36 (Number.prototype.toString(36) is slow for large values). */
function base36(v: number): string {
  // two parts, each within the fast integer path of toString: v = hi * 36^6 + lo
  const hi = Math.floor(v / 2176782336)
  const lo = v - hi * 2176782336
  if (hi === 0) return lo.toString(36)
  const low = lo.toString(36)
  return hi.toString(36) + '000000'.slice(low.length) + low
}

const tokenParams = new Set(['token', 'auth', 'md5', 'e', 'exp', 'expires', 'sig', 'signature', 'wmsauthsign', 'hdnts'])

/** The address without the query pieces that carry per-session tokens, so that ids survive token changes. */
export function stripTokenParams(address: string): string {
  const q = address.indexOf('?')
  if (q < 0) return address
  const kept = address
    .slice(q + 1)
    .split('&')
    .filter((piece) => {
      const eq = piece.indexOf('=')
      return !tokenParams.has((eq < 0 ? piece : piece.slice(0, eq)).toLowerCase())
    })
  const path = address.slice(0, q)
  return kept.length ? `${path}?${kept.join('&')}` : path
}

const movieGroupRe = /^(?:vod|movies?|films?)(?![A-Za-z0-9_])/i

/** ".mp4", ".mkv", ".avi" or ".mov" (any case) directly before a "?" or the end of the address. */
function hasMovieExtension(a: string): boolean {
  let q = a.indexOf('?')
  for (;;) {
    const e = q < 0 ? a.length : q
    if (e >= 4 && a.charCodeAt(e - 4) === 46 /* . */) {
      const c1 = a.charCodeAt(e - 3) | 32
      const c2 = a.charCodeAt(e - 2) | 32
      const c3 = a.charCodeAt(e - 1)
      if (
        (c1 === 109 && c2 === 112 && c3 === 52) || // mp4
        (c1 === 109 && c2 === 107 && (c3 | 32) === 118) || // mkv
        (c1 === 97 && c2 === 118 && (c3 | 32) === 105) || // avi
        (c1 === 109 && c2 === 111 && (c3 | 32) === 118) // mov
      )
        return true
    }
    if (q < 0) return false
    q = a.indexOf('?', q + 1)
  }
}

export function isMovieEntry(address: string, group: string): boolean {
  return hasMovieExtension(address) || movieGroupRe.test(group)
}

// The helper's proxy route rewrites an M3U list that a provider serves with an "mpegurl" content type or from a
// ".m3u8" path: every entry becomes "/proxy/<route token>?url=<form-encoded address>". The token changes on every
// run, so the catalogue reads the provider's own address back out of such an entry.
const rewrittenEntryRe = /^\/proxy\/[0-9a-f]{32}\?url=([^&#]*)$/

export function providerAddress(address: string): string {
  if (address.charCodeAt(0) !== 47 /* / */) return address
  const m = rewrittenEntryRe.exec(address)
  if (!m) return address
  try {
    const decoded = decodeURIComponent(m[1].replace(/\+/g, ' '))
    if (/^https?:\/\//i.test(decoded)) return decoded
  } catch {
    // not a form-encoded address: keep the entry as it is
  }
  return address
}

function isKeyChar(c: number): boolean {
  // ASCII letters, digits, "_" and "-"
  return (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || (c >= 48 && c <= 57) || c === 95 || c === 45
}

/** Every key="value" pair of the line (keys lower-cased, the value up to the next double quote). */
export function readAttributes(line: string): Record<string, string> {
  const out: Record<string, string> = {}
  let floor = 0
  let i = line.indexOf('="')
  while (i >= 0) {
    let k = i
    let upper = false
    while (k > floor) {
      const c = line.charCodeAt(k - 1)
      if (!isKeyChar(c)) break
      if (c >= 65 && c <= 90) upper = true
      k--
    }
    if (k === i) {
      // no key before this "=": look further on
      i = line.indexOf('="', i + 1)
      continue
    }
    const close = line.indexOf('"', i + 2)
    if (close < 0) break
    const key = line.slice(k, i)
    out[upper ? key.toLowerCase() : key] = line.slice(i + 2, close)
    floor = close + 1
    i = line.indexOf('="', floor)
  }
  return out
}

// The attributes an entry uses: keys in the order of the fields below. The pending entry keeps where each value
// stands in its line (start and end, -1 when absent) and cuts the text out only when it is used.
const entryKeyCount = 6
const K_GROUP = 0
const K_TVG_NAME = 1
const K_LOGO = 2
const K_TVG_ID = 3
const K_CATCHUP_DAYS = 4
const K_TIMESHIFT = 5

function entryKeyIndex(line: string, k: number, i: number, upper: boolean): number {
  const key = upper ? line.slice(k, i).toLowerCase() : undefined
  const is = (name: string) => (key === undefined ? line.startsWith(name, k) : key === name)
  switch (i - k) {
    case 11:
      return is('group-title') ? K_GROUP : -1
    case 8:
      return is('tvg-name') ? K_TVG_NAME : is('tvg-logo') ? K_LOGO : -1
    case 6:
      return is('tvg-id') ? K_TVG_ID : -1
    case 12:
      return is('catchup-days') ? K_CATCHUP_DAYS : -1
    case 9:
      return is('timeshift') ? K_TIMESHIFT : -1
  }
  return -1
}

/**
 * The same scan as readAttributes over line[start, end), keeping the value positions of the keys an entry uses in
 * `spans` (two numbers per key).
 */
function readEntryAttributes(line: string, start: number, end: number, spans: Int32Array): void {
  spans.fill(-1)
  let floor = start
  let pos = start
  for (;;) {
    const q = line.indexOf('"', pos)
    if (q < 0 || q >= end) break
    pos = q + 1
    if (q - 1 <= floor || line.charCodeAt(q - 1) !== 61 /* = */) continue
    const i = q - 1
    let k = i
    let upper = false
    while (k > floor) {
      const c = line.charCodeAt(k - 1)
      if (!isKeyChar(c)) break
      if (c >= 65 && c <= 90) upper = true
      k--
    }
    if (k === i) continue
    const close = line.indexOf('"', q + 1)
    if (close < 0 || close >= end) break
    const n = entryKeyIndex(line, k, i, upper)
    if (n >= 0) {
      spans[2 * n] = q + 1
      spans[2 * n + 1] = close
    }
    floor = close + 1
    pos = floor
  }
}

/** Index of the comma that ends the attributes (the first one outside double quotes), or -1. */
export function displayNameStart(line: string): number {
  let comma = line.indexOf(',')
  let from = 0
  for (;;) {
    if (comma < 0) return -1
    const quote = line.indexOf('"', from)
    if (quote < 0 || comma < quote) return comma
    const close = line.indexOf('"', quote + 1)
    if (close < 0) return -1
    from = close + 1
    if (comma < from) comma = line.indexOf(',', from)
  }
}

/** The characters String.prototype.trim removes. */
function isTrimChar(c: number): boolean {
  if (c <= 32) return c === 32 || (c >= 9 && c <= 13)
  if (c < 0xa0) return false
  return (
    c === 0xa0 ||
    c === 0xfeff ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000
  )
}

/** displayNameStart within text[from, end). */
function commaIn(text: string, from: number, end: number): number {
  let comma = text.indexOf(',', from)
  for (;;) {
    if (comma < 0 || comma >= end) return -1
    const quote = text.indexOf('"', from)
    if (quote < 0 || quote >= end || comma < quote) return comma
    const close = text.indexOf('"', quote + 1)
    if (close < 0 || close >= end) return -1
    from = close + 1
    if (comma < from) comma = text.indexOf(',', from)
  }
}

function numberOf(value: string | undefined): number | undefined {
  if (value === undefined || value === '') return undefined
  const n = Number(value)
  return Number.isFinite(n) && n !== 0 ? n : undefined
}

export class PlaylistParser {
  categories = new Map<string, CatalogueCategory>()
  items: CatalogueItem[] = []
  /** entries seen per base id, keyed by the hash behind the id */
  seen = new SeenCounts()
  /** an #EXTINF entry waits for its address */
  pending = false
  marked = false
  epgUrl: string | undefined
  header = false
  rest = ''
  // the pending entry: its line, the value positions of its attributes, its name and #EXTGRP group
  private pendingLine = ''
  private pendingStart = 0
  private pendingEnd = 0
  private spans = new Int32Array(2 * entryKeyCount)
  private pendingName = ''
  private pendingGroup: string | undefined
  private lastGroup: string | undefined
  private lastGroupMovie = false
  private liveCategory: string | undefined
  private movieCategory: string | undefined

  /** Reads pushed text line by line; a line ends at LF, CR LF or a lone CR (old Mac files). */
  push(text: string): void {
    let lf = text.indexOf('\n')
    let cr = text.indexOf('\r')
    // The next line break at or after `from`: its position and the position after it.
    const breakAt = (from: number): [number, number] => {
      if (lf >= 0 && lf < from) lf = text.indexOf('\n', from)
      if (cr >= 0 && cr < from) cr = text.indexOf('\r', from)
      if (cr < 0 || (lf >= 0 && lf < cr)) return [lf, lf + 1]
      return [cr, lf === cr + 1 ? cr + 2 : cr + 1]
    }
    let start = 0
    let [end, after] = breakAt(0)
    if (end < 0) {
      this.rest += text
      return
    }
    if (this.rest !== '') {
      const joined = this.rest + text.slice(0, end)
      this.rest = ''
      this.lineAt(joined, 0, joined.length)
      start = after
      ;[end, after] = breakAt(start)
    }
    while (end >= 0) {
      this.lineAt(text, start, end)
      start = after
      ;[end, after] = breakAt(start)
    }
    this.rest = text.slice(start)
    if (this.pending && this.pendingLine === text) this.keepPendingLine()
  }

  /** Cuts the pending entry's line out of the pushed text, so that the text itself is not kept. */
  private keepPendingLine(): void {
    const from = this.pendingStart
    this.pendingLine = this.pendingLine.slice(from, this.pendingEnd)
    for (let n = 0; n < this.spans.length; n++) if (this.spans[n] >= 0) this.spans[n] -= from
    this.pendingStart = 0
    this.pendingEnd = this.pendingLine.length
  }

  end(): CatalogueLibrary {
    if (this.rest !== '') {
      const last = this.rest
      this.rest = ''
      this.line(last)
    }
    if (!this.marked) throw new Error('This file is not an M3U playlist.')
    const library: CatalogueLibrary = { categories: [...this.categories.values()], items: this.items }
    if (this.epgUrl !== undefined) library.epgUrl = this.epgUrl
    return library
  }

  line(raw: string): void {
    this.lineAt(raw, 0, raw.length)
  }

  /** One line, text[start, end), read in place. */
  private lineAt(text: string, start: number, end: number): void {
    while (start < end && isTrimChar(text.charCodeAt(start))) start++
    while (end > start && isTrimChar(text.charCodeAt(end - 1))) end--
    if (start === end) return
    if (text.charCodeAt(start) === 35 /* # */) {
      if (text.startsWith('#EXTM3U', start)) {
        this.marked = true
        if (!this.header) {
          this.header = true
          const attrs = readAttributes(text.slice(start, end))
          const url = attrs['x-tvg-url'] || attrs['url-tvg']
          if (url) this.epgUrl = url
        }
      } else if (text.startsWith('#EXTINF', start)) {
        this.marked = true
        const comma = commaIn(text, start, end)
        readEntryAttributes(text, start, comma < 0 ? end : comma, this.spans)
        this.pending = true
        this.pendingLine = text
        this.pendingStart = start
        this.pendingEnd = end
        this.pendingName = comma < 0 ? 'Untitled' : text.slice(comma + 1, end).trim()
        this.pendingGroup = undefined
      } else if (this.pending && text.startsWith('#EXTGRP:', start)) {
        this.pendingGroup = text.slice(start + 8, end).trim()
      }
      return
    }
    if (this.pending) {
      this.add(providerAddress(text.slice(start, end)))
      this.pending = false
      this.pendingLine = ''
    }
  }

  /** The value of attribute n of the pending entry, or undefined. */
  private attr(n: number): string | undefined {
    const from = this.spans[2 * n]
    return from < 0 ? undefined : this.pendingLine.slice(from, this.spans[2 * n + 1])
  }

  /** Attribute n of the pending entry is present and not empty. */
  private hasAttr(n: number): boolean {
    return this.spans[2 * n] >= 0 && this.spans[2 * n + 1] > this.spans[2 * n]
  }

  private add(address: string): void {
    const line = this.pendingLine
    const spans = this.spans
    let group: string
    if (this.hasAttr(K_GROUP)) {
      const from = spans[2 * K_GROUP]
      const to = spans[2 * K_GROUP + 1]
      const last = this.lastGroup
      // entries of one group usually stand together: compare in place before cutting the name out
      group =
        last !== undefined && last.length === to - from && line.startsWith(last, from) ? last : line.slice(from, to)
    } else {
      group = this.pendingGroup || 'Uncategorised'
    }
    if (group !== this.lastGroup) {
      this.lastGroup = group
      this.lastGroupMovie = movieGroupRe.test(group)
      this.liveCategory = undefined
      this.movieCategory = undefined
    }
    const type: CataloguePart = this.lastGroupMovie || hasMovieExtension(address) ? 'movie' : 'live'
    let categoryId = type === 'movie' ? this.movieCategory : this.liveCategory
    if (categoryId === undefined) {
      categoryId = `${type}:${group}`
      if (!this.categories.has(categoryId)) this.categories.set(categoryId, { id: categoryId, name: group, type })
      if (type === 'movie') this.movieCategory = categoryId
      else this.liveCategory = categoryId
    }
    hashParts(stripTokenParams(address))
    const base = 'u' + base36(4294967296 * hashHigh + hashLow)
    const before = this.seen.bump(hashLow, hashHigh)
    const name = this.pendingName === '' && this.hasAttr(K_TVG_NAME) ? this.attr(K_TVG_NAME)! : this.pendingName
    const item: CatalogueItem = { id: before ? `${base}~${before}` : base, type, name, categoryId, url: address }
    if (this.hasAttr(K_LOGO)) item.logo = this.attr(K_LOGO)
    if (type === 'live') {
      if (this.hasAttr(K_TVG_ID)) item.epgId = this.attr(K_TVG_ID)
      const catchup = numberOf(this.hasAttr(K_CATCHUP_DAYS) ? this.attr(K_CATCHUP_DAYS) : this.attr(K_TIMESHIFT))
      if (catchup !== undefined) item.catchupDays = catchup
    }
    this.items.push(item)
  }
}

export function parsePlaylistText(text: string): CatalogueLibrary {
  const parser = new PlaylistParser()
  parser.push(text)
  return parser.end()
}

const sliceSize = 1_048_576

function yieldToLoop(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0))
}

/** Parses a playlist response body as it arrives. */
export async function readPlaylistStream(response: Response, onBytes?: OnBytes): Promise<CatalogueLibrary> {
  const parser = new PlaylistParser()
  if (await readBodyText(response.body, (text) => parser.push(text), onBytes)) return parser.end()
  const text = await response.text()
  onBytes?.(text.length)
  for (let i = 0; i < text.length; i += sliceSize) {
    if (i > 0) await yieldToLoop()
    parser.push(text.slice(i, i + sliceSize))
  }
  return parser.end()
}
