// M3U playlists: an incremental line parser that turns #EXTINF entries into catalogue categories and items.

import type { CatalogueCategory, CatalogueItem, CatalogueLibrary, CataloguePart, OnBytes } from './types'

/** cyrb53 (seed 0) over the UTF-16 code units, in base 36. */
export function itemHash(text: string): string {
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
  return (4294967296 * (2097151 & h2) + (h1 >>> 0)).toString(36)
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

const movieFileRe = /\.(?:mp4|mkv|avi|mov)(?:\?|$)/i
const movieGroupRe = /^(?:vod|movies?|films?)(?![A-Za-z0-9_])/i

export function isMovieEntry(address: string, group: string): boolean {
  return movieFileRe.test(address) || movieGroupRe.test(group)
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

const attributeRe = /([A-Za-z0-9_-]+)="([^"]*)"/g

export function readAttributes(line: string): Record<string, string> {
  const out: Record<string, string> = {}
  attributeRe.lastIndex = 0
  let m: RegExpExecArray | null
  while ((m = attributeRe.exec(line))) out[m[1].toLowerCase()] = m[2]
  return out
}

/** Index of the comma that ends the attributes (the first one outside double quotes), or -1. */
export function displayNameStart(line: string): number {
  let inside = false
  for (let i = 0; i < line.length; i++) {
    const c = line.charCodeAt(i)
    if (c === 34) inside = !inside
    else if (c === 44 && !inside) return i
  }
  return -1
}

interface Pending {
  attrs: Record<string, string>
  name: string
  group?: string
}

function numberOf(value: string | undefined): number | undefined {
  if (value === undefined || value === '') return undefined
  const n = Number(value)
  return Number.isFinite(n) && n !== 0 ? n : undefined
}

export class PlaylistParser {
  categories = new Map<string, CatalogueCategory>()
  items: CatalogueItem[] = []
  seen = new Map<string, number>()
  pending: Pending | undefined
  marked = false
  epgUrl: string | undefined
  header = false
  rest = ''

  push(text: string): void {
    let start = 0
    let nl = text.indexOf('\n')
    if (nl < 0) {
      this.rest += text
      return
    }
    if (this.rest !== '') {
      this.line(this.rest + text.slice(0, nl))
      this.rest = ''
      start = nl + 1
      nl = text.indexOf('\n', start)
    }
    while (nl >= 0) {
      this.line(text.slice(start, nl))
      start = nl + 1
      nl = text.indexOf('\n', start)
    }
    this.rest = text.slice(start)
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
    const text = raw.trim()
    if (text === '') return
    if (text.charCodeAt(0) === 35 /* # */) {
      if (text.startsWith('#EXTM3U')) {
        this.marked = true
        if (!this.header) {
          this.header = true
          const attrs = readAttributes(text)
          const url = attrs['x-tvg-url'] || attrs['url-tvg']
          if (url) this.epgUrl = url
        }
      } else if (text.startsWith('#EXTINF')) {
        this.marked = true
        const comma = displayNameStart(text)
        this.pending = {
          attrs: readAttributes(comma < 0 ? text : text.slice(0, comma)),
          name: comma < 0 ? 'Untitled' : text.slice(comma + 1).trim(),
        }
      } else if (this.pending && text.startsWith('#EXTGRP:')) {
        this.pending.group = text.slice(8).trim()
      }
      return
    }
    if (this.pending) {
      this.add(providerAddress(text), this.pending)
      this.pending = undefined
    }
  }

  private add(address: string, p: Pending): void {
    const attrs = p.attrs
    const group = attrs['group-title'] || p.group || 'Uncategorised'
    const type: CataloguePart = isMovieEntry(address, group) ? 'movie' : 'live'
    const categoryId = `${type}:${group}`
    if (!this.categories.has(categoryId)) this.categories.set(categoryId, { id: categoryId, name: group, type })
    const base = 'u' + itemHash(stripTokenParams(address))
    const before = this.seen.get(base) ?? 0
    this.seen.set(base, before + 1)
    const item: CatalogueItem = {
      id: before ? `${base}~${before}` : base,
      type,
      name: p.name === '' && attrs['tvg-name'] ? attrs['tvg-name'] : p.name,
      categoryId,
      url: address,
    }
    if (attrs['tvg-logo']) item.logo = attrs['tvg-logo']
    if (type === 'live') {
      if (attrs['tvg-id']) item.epgId = attrs['tvg-id']
      const days = attrs['catchup-days']
      const catchup = numberOf(days === undefined || days === '' ? attrs['timeshift'] : days)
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
  const body = response.body
  if (body && typeof body.getReader === 'function') {
    const reader = body.getReader()
    const decoder = new TextDecoder('utf-8')
    let total = 0
    for (;;) {
      const { done, value } = await reader.read()
      if (done) break
      total += value.byteLength
      parser.push(decoder.decode(value, { stream: true }))
      onBytes?.(total)
    }
    parser.push(decoder.decode())
    return parser.end()
  }
  const text = await response.text()
  onBytes?.(text.length)
  for (let i = 0; i < text.length; i += sliceSize) {
    if (i > 0) await yieldToLoop()
    parser.push(text.slice(i, i + sliceSize))
  }
  return parser.end()
}
