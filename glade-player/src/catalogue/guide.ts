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

function quotedAfter(attrs: string, key: string): string | undefined {
  const at = attrs.indexOf(key)
  if (at < 0) return undefined
  const open = at + key.length
  if (attrs.charCodeAt(open) !== 34) return undefined
  const close = attrs.indexOf('"', open + 1)
  if (close < 0) return undefined
  return attrs.slice(open + 1, close)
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

export function parseGuide(text: string): GuideMap {
  const map: GuideMap = new Map()
  const open = '<programme'
  const close = '</programme>'
  let pos = 0
  for (;;) {
    const at = text.indexOf(open, pos)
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
    const end = text.indexOf(close, gt + 1)
    if (end < 0) break
    pos = end + close.length
    const quoted = quotedAfter(attrs, 'channel=')
    const channel = quoted ? unescapeXml(quoted) : quoted
    if (!channel) continue
    const start = parseGuideTime(quotedAfter(attrs, 'start=') ?? '')
    const stop = parseGuideTime(quotedAfter(attrs, 'stop=') ?? '')
    if (Number.isNaN(start) || Number.isNaN(stop)) continue
    const content = text.slice(gt + 1, end)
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
  }
  return map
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
