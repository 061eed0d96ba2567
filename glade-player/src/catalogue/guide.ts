// XMLTV guides: a scanning parser for programmes, the window of programmes kept, and the current and next
// programme of a channel.

import type { GuideMap, GuideProgramme } from './types'

const timeRe = /^(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)?\s*(?:([+-])(\d\d)(\d\d))?/

/** Milliseconds since 1970 of an XMLTV time ("20240310200000 +0100"), NaN when it does not read. */
export function parseGuideTime(text: string): number {
  const m = timeRe.exec(text.trim())
  if (!m) return NaN
  const utc = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], m[6] ? +m[6] : 0)
  if (!m[7]) return utc
  const offset = (+m[8] * 60 + +m[9]) * 60_000
  return m[7] === '-' ? utc + offset : utc - offset
}

// The XML declaration's encoding: the declaration is ASCII in every encoding a guide is read in.
const declarationRe = /^\s*<\?xml\s[^>]*?\bencoding\s*=\s*["']([A-Za-z][\w.:-]*)["']/

/** The encoding of a guide's bytes: its byte-order mark, else its XML declaration's encoding, else UTF-8. */
function guideEncoding(bytes: Uint8Array): string {
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return 'utf-8'
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return 'utf-16le'
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return 'utf-16be'
  const declared = declarationRe.exec(String.fromCharCode(...bytes.subarray(0, 256)))?.[1]
  if (!declared) return 'utf-8'
  try {
    const encoding = new TextDecoder(declared).encoding
    // a declaration read byte by byte cannot be in a two-byte encoding, whatever it says
    return encoding.startsWith('utf-16') ? 'utf-8' : encoding
  } catch {
    return 'utf-8' // an encoding the platform does not know
  }
}

/** The text of a guide's bytes, decoded as `guideEncoding` says. */
export function decodeGuide(bytes: Uint8Array): string {
  return new TextDecoder(guideEncoding(bytes)).decode(bytes)
}

const cdataRe = /<!\[CDATA\[([\s\S]*?)\]\]>/g

const named: Record<string, string> = { lt: '<', gt: '>', quot: '"', apos: "'", amp: '&' }
const entityRe = /&(?:#(\d{1,7})|#[xX]([0-9a-fA-F]{1,6})|(lt|gt|quot|apos|amp));/g

function decodeEntity(whole: string, dec?: string, hex?: string, name?: string): string {
  if (name) return named[name]
  const code = dec !== undefined ? parseInt(dec, 10) : parseInt(hex!, 16)
  // A reference to no character (0, a surrogate, beyond U+10FFFF) stays as written.
  if (code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return whole
  return String.fromCodePoint(code)
}

/** Text of an XML element or attribute: CDATA sections opened, the five entities and character references decoded. */
export function unescapeXml(text: string): string {
  if (text.indexOf('<') >= 0) text = text.replace(cdataRe, '$1')
  if (text.indexOf('&') < 0) return text
  return text.replace(entityRe, decodeEntity)
}

function isSpace(c: number): boolean {
  return c === 32 || c === 9 || c === 10 || c === 13
}

/**
 * The channel, start and stop attributes of a programme's attribute text, each the first of that exact name: names
 * stand alone (pdc-start is not start), white space may surround "=", values are in double or single quotes.
 */
function programmeAttributes(attrs: string): { channel?: string; start?: string; stop?: string } {
  const out: { channel?: string; start?: string; stop?: string } = {}
  const n = attrs.length
  let i = 0
  while (i < n) {
    while (i < n && isSpace(attrs.charCodeAt(i))) i++
    const nameAt = i
    while (i < n && !isSpace(attrs.charCodeAt(i)) && attrs.charCodeAt(i) !== 61 /* = */) i++
    const name = attrs.slice(nameAt, i)
    while (i < n && isSpace(attrs.charCodeAt(i))) i++
    if (attrs.charCodeAt(i) !== 61) continue // a name without a value (or a stray "/"): read on from here
    i++
    while (i < n && isSpace(attrs.charCodeAt(i))) i++
    const quote = attrs.charCodeAt(i)
    if (quote !== 34 && quote !== 39) continue // an unquoted value: its text is read as the next names
    const close = attrs.indexOf(quote === 34 ? '"' : "'", i + 1)
    if (close < 0) break
    if ((name === 'channel' || name === 'start' || name === 'stop') && out[name] === undefined)
      out[name] = attrs.slice(i + 1, close)
    i = close + 1
  }
  return out
}

const commentRe = /<!--[\s\S]*?(?:-->|$)/g

/** Finds texts outside the XML comments of a document, scanning forwards. */
class CommentAwareScan {
  private comment = -2 // where the next comment begins (at or after the last search's start), -1 none, -2 not looked
  constructor(private text: string) {}

  /** The first `needle` at or after `from` that is not inside a comment, or -1. */
  find(needle: string, from: number): number {
    for (;;) {
      const at = this.text.indexOf(needle, from)
      if (at < 0) return -1
      if (this.comment !== -1 && this.comment < from) this.comment = this.text.indexOf('<!--', from)
      if (this.comment < 0 || this.comment > at) return at
      const end = this.text.indexOf('-->', this.comment + 4)
      if (end < 0) return -1
      from = end + 3
    }
  }
}

/** Content of the first element with this name inside the programme's content, or undefined. */
function elementText(content: string, name: string): string | undefined {
  const at = content.indexOf(name)
  if (at < 0) return undefined
  const gt = content.indexOf('>', at + name.length)
  if (gt < 0) return undefined
  const tag = name.slice(1)
  const close = content.indexOf(`</${tag}>`, gt + 1)
  if (close < 0) return undefined
  return unescapeXml(content.slice(gt + 1, close)).trim()
}

function isWordChar(c: number): boolean {
  return (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95
}

/** How long a programme without a stop time lasts when no later one on its channel ends it. */
const openEndedMs = 3_600_000

export function parseGuide(text: string): GuideMap {
  const map: GuideMap = new Map()
  const open = '<programme'
  const close = '</programme>'
  const scan = new CommentAwareScan(text)
  let openEnded = false
  let pos = 0
  for (;;) {
    const at = scan.find(open, pos)
    if (at < 0) break
    const after = at + open.length
    if (after >= text.length) break
    if (isWordChar(text.charCodeAt(after))) {
      pos = after
      continue
    }
    const gt = text.indexOf('>', after)
    if (gt < 0) break
    const attrs = text.slice(after, gt)
    if (text.charCodeAt(gt - 1) === 47 /* / */) {
      // a self-closing programme has no content
      pos = gt + 1
      continue
    }
    const end = scan.find(close, gt + 1)
    if (end < 0) break
    pos = end + close.length
    const found = programmeAttributes(attrs)
    const channel = found.channel ? unescapeXml(found.channel) : undefined
    if (!channel) continue
    const start = parseGuideTime(found.start ?? '')
    // The stop time is optional: a programme without one ends when the next one on its channel starts (below).
    const stop = found.stop === undefined ? NaN : parseGuideTime(found.stop)
    if (Number.isNaN(start) || (Number.isNaN(stop) && found.stop !== undefined)) continue
    if (found.stop === undefined) openEnded = true
    let content = text.slice(gt + 1, end)
    if (content.includes('<!--')) content = content.replace(commentRe, '')
    const programme: GuideProgramme = { channel, start, stop, title: elementText(content, '<title') ?? '' }
    const desc = elementText(content, '<desc')
    if (desc !== undefined) programme.desc = desc
    const list = map.get(channel)
    if (list) list.push(programme)
    else map.set(channel, [programme])
  }
  for (const list of map.values()) {
    let sorted = true
    for (let i = 1; i < list.length; i++)
      if (list[i - 1].start > list[i].start) {
        sorted = false
        break
      }
    if (!sorted) list.sort((a, b) => a.start - b.start)
    if (openEnded) endOpenProgrammes(list)
  }
  return map
}

/** Gives each programme without a stop time (sorted by start) the start of the next later one, else a default. */
function endOpenProgrammes(list: GuideProgramme[]): void {
  let later = 0
  for (let i = 0; i < list.length; i++) {
    const p = list[i]
    if (!Number.isNaN(p.stop)) continue
    if (later <= i) later = i + 1
    while (later < list.length && list[later].start <= p.start) later++
    p.stop = later < list.length ? list[later].start : p.start + openEndedMs
  }
}

/** The programmes that overlap [from, to); channels left with none are dropped. */
export function guideWindow(map: GuideMap, from: number, to: number): GuideMap {
  const out: GuideMap = new Map()
  for (const [channel, list] of map) {
    const kept = list.filter((p) => p.stop > from && p.start < to)
    if (kept.length) out.set(channel, kept)
  }
  return out
}

/** The programme on at `at` and the one after it. */
export function nowNext(
  programmes: GuideProgramme[] | undefined,
  at: number = Date.now(),
): { now?: GuideProgramme; next?: GuideProgramme } {
  if (!programmes || programmes.length === 0) return {}
  const i = programmes.findIndex((p) => p.start <= at && p.stop > at)
  if (i >= 0) {
    const out: { now?: GuideProgramme; next?: GuideProgramme } = { now: programmes[i] }
    if (i + 1 < programmes.length) out.next = programmes[i + 1]
    return out
  }
  const next = programmes.find((p) => p.start > at)
  return next ? { next } : {}
}
