import { renderToStaticMarkup } from 'react-dom/server'
import { describe, expect, it } from 'vitest'
import { titleInfo } from '../../catalogue/names'
import type { CatalogueItem } from '../../catalogue/types'
import { countText, programmePct, QualityChips, ratingText, resumablePct, timeLeft, yearOf } from './derived'

const min = 60_000

describe('timeLeft', () => {
  it.each([
    [181 * min, '3 h left'],
    [30_000, '1 min left'],
    [0, '1 min left'],
    [-5 * min, '1 min left'],
    [42 * min, '42 min left'],
    [42 * min + 1, '43 min left'],
    [180 * min, '180 min left'],
    [180 * min + 1, '3 h left'],
    [270 * min, '5 h left'],
  ])('%i ms: %s', (ms, want) => expect(timeLeft(ms)).toBe(want))
})

describe('programmePct', () => {
  const p = { start: 1_000_000, stop: 1_000_000 + 60 * min }
  it.each([
    [p.start - 10 * min, 0],
    [p.start, 0],
    [p.start + 15 * min, 25],
    [p.start + 20 * min, 33],
    [p.stop, 100],
    [p.stop + 60 * min, 100],
  ])('at %i: %i', (now, want) => expect(programmePct(p, now)).toBe(want))
  it('a programme without length is 0 before its end and 100 after', () => {
    expect(programmePct({ start: 5, stop: 5 }, 4)).toBe(0)
    expect(programmePct({ start: 5, stop: 5 }, 5)).toBe(100)
  })
})

describe('countText', () => {
  it.each([
    [0, '0 titles'],
    [1, '1 title'],
    [2, '2 titles'],
    [12345, `${(12345).toLocaleString()} titles`],
  ])('%i', (n, want) => expect(countText(n, 'title', 'titles')).toBe(want))
})

describe('ratingText', () => {
  const film = (rating?: string): Pick<CatalogueItem, 'type' | 'rating'> => ({ type: 'movie', rating })
  it.each([
    [film('7.25'), '7.3'],
    [film('8'), '8.0'],
    [film(' 6.5 '), '6.5'],
    [film('0'), undefined],
    [film('0.0'), undefined],
    [film(''), undefined],
    [film(undefined), undefined],
    [film('n/a'), undefined],
    [film('-1'), undefined],
    [{ type: 'series', rating: '7' } as const, undefined],
  ])('%j: %s', (item, want) => expect(ratingText(item)).toBe(want))
})

describe('yearOf', () => {
  it.each([
    [{ year: 1999 }, 'Heat (1995)', '1999'],
    [{ year: '' }, 'Heat (1995)', '1995'],
    [{}, 'Heat', undefined],
  ])('%j, %s', (item, name, want) => expect(yearOf(item, titleInfo(name))).toBe(want))
})

describe('QualityChips', () => {
  it.each([
    [{}, ''],
    [{ tag: 'FR' }, '<span class="chips"><span class="chip">FR</span></span>'],
    [{ quality: 'HD' }, '<span class="chips"><span class="chip q">HD</span></span>'],
    [
      { tag: 'UK', quality: '4K' },
      '<span class="chips"><span class="chip">UK</span><span class="chip q uhd">4K</span></span>',
    ],
    [{ quality: 'UHD' }, '<span class="chips"><span class="chip q uhd">UHD</span></span>'],
    [{ quality: '8K' }, '<span class="chips"><span class="chip q uhd">8K</span></span>'],
  ])('%j', (info, html) => expect(renderToStaticMarkup(<QualityChips info={info} />)).toBe(html))
})

describe('resumablePct', () => {
  it.each([
    [50, 50],
    [94, 94],
    [95, undefined],
    [96, undefined],
    [100, undefined],
    [0, undefined],
    [undefined, undefined],
    [null, undefined],
  ])('%s: %s', (pct, want) => expect(resumablePct(pct)).toBe(want))
})
