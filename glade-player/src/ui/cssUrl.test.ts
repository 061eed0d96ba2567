import { describe, expect, it } from 'vitest'
import { cssUrl } from './cssUrl'

/** The address a CSS `url("…")` value names, read as a CSS string token; fails when anything follows it. */
function readCssUrl(value: string): string {
  expect(value.startsWith('url("')).toBe(true)
  let out = ''
  let i = 5
  for (;;) {
    const c = value[i]
    if (c === undefined || c === '\n') throw new Error('unterminated')
    if (c === '"') break
    if (c === '\\') {
      const hex = /^[0-9a-fA-F]{1,6} ?/.exec(value.slice(i + 1))
      if (hex) {
        out += String.fromCodePoint(parseInt(hex[0], 16))
        i += 1 + hex[0].length
      } else {
        out += value[i + 1]
        i += 2
      }
      continue
    }
    out += c
    i++
  }
  expect(value.slice(i)).toBe('")')
  return out
}

describe('cssUrl', () => {
  it.each([
    'http://logo.example/a.png',
    'http://x/a.png"), url("http://elsewhere/track.png',
    'http://x/a(1).png',
    "http://x/it's.png",
    'http://x/back\\slash.png',
    'http://x/line\nbreak\r\f.png',
    'http://x/\u00E9t\u00E9 \u{1F4FA}.png',
    '',
  ])('%j stays one quoted address', (address) => {
    expect(readCssUrl(cssUrl(address))).toBe(address)
  })
})
