import { describe, expect, it } from 'vitest'
import { adjustWindow, sameList, scrollWindow, windowFor, windowThrough } from './windowedList'

const rows = (n: number, tag = 'r') => Array.from({ length: n }, (_, i) => ({ id: `${tag}${i}` }))

describe('windowFor', () => {
  it.each([
    [1000, -1, 0, 120],
    [1000, 250, 0, 311],
    [1000, 299, 0, 360],
    [1000, 301, 241, 362],
    [1000, 990, 880, 1000],
    [50, -1, 0, 50],
    [20000, 10000, 9940, 10061],
  ])('length %i, selection %i: rows %i to %i', (length, sel, from, to) => {
    expect(windowFor(length, sel)).toEqual({ from, to })
  })
})

describe('windowThrough', () => {
  it.each([
    [1000, 0, 120],
    [1000, 500, 561],
    [1000, 990, 1000],
    [50, 40, 50],
  ])('length %i, through %i: rows 0 to %i', (length, reach, to) => {
    expect(windowThrough(length, reach)).toEqual({ from: 0, to })
  })
})

describe('adjustWindow', () => {
  const list = rows(1000)
  it('a filtered list starts over and asks to scroll to the list', () => {
    expect(adjustWindow(list, -1, rows(500, 'f'), -1, { from: 240, to: 480 })).toEqual({
      span: { from: 0, to: 120 },
      intent: 'list',
    })
  })
  it('removing one entry at the window start keeps the window', () => {
    const shorter = list.slice(0, 240).concat(list.slice(241))
    expect(sameList(list, shorter, { from: 240, to: 480 })).toBe(true)
    expect(adjustWindow(list, -1, shorter, -1, { from: 240, to: 480 })).toEqual({ span: { from: 240, to: 480 } })
  })
  it('a nearby selection grows the window, a far one moves it', () => {
    expect(adjustWindow(list, 100, list, 150, { from: 0, to: 161 })).toEqual({ span: { from: 0, to: 211 } })
    expect(adjustWindow(list, 100, list, 900, { from: 0, to: 161 })).toEqual({
      span: { from: 840, to: 961 },
      intent: 'hidden',
    })
    expect(adjustWindow(list, 100, list, 120, { from: 0, to: 200 })).toBeNull()
  })
})

describe('scrollWindow', () => {
  it('walking down a 20,000-row list keeps the window bounded', () => {
    let w = windowFor(20000, -1)
    let most = 0
    for (let O = 0; O < 20000 - 20; O += 7) {
      const next = scrollWindow(w, 20000, O, 20)
      if (next) w = next.span
      expect(O >= w.from && O + 20 <= w.to).toBe(true)
      most = Math.max(most, w.to - w.from)
    }
    expect(w.to).toBe(20000)
    expect(most).toBeLessThanOrEqual(20 + 2 * 120 + 60)
  })
  it('walking back up stays bounded too, and a jump re-centres', () => {
    let w = { from: 19880, to: 20000 }
    for (let O = 19980; O > 0; O -= 5) {
      const next = scrollWindow(w, 20000, O, 20)
      if (next) w = next.span
      expect(O >= w.from && O + 20 <= w.to).toBe(true)
      expect(w.to - w.from).toBeLessThanOrEqual(320)
    }
    expect(scrollWindow({ from: 0, to: 120 }, 20000, 5000, 20)).toEqual({
      span: { from: 4940, to: 5080 },
      jumped: true,
    })
  })
})
