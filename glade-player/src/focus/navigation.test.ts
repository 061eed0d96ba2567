// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import {
  findNeighbour,
  initialFocus,
  installRemoteNavigation,
  isBackKey,
  moveFocus,
  type Direction,
} from './navigation'

// The page's layout is given to the elements as data-rect="left top width height": the DOM here has no layout.
const realRect = HTMLElement.prototype.getBoundingClientRect
beforeEach(() => {
  HTMLElement.prototype.getBoundingClientRect = function (this: HTMLElement) {
    const r = (this.getAttribute('data-rect') ?? '0 0 0 0').split(' ').map(Number)
    return {
      left: r[0],
      top: r[1],
      width: r[2],
      height: r[3],
      right: r[0] + r[2],
      bottom: r[1] + r[3],
      x: r[0],
      y: r[1],
    } as DOMRect
  }
})
afterEach(() => {
  HTMLElement.prototype.getBoundingClientRect = realRect
  document.body.innerHTML = ''
})

function box(name: string, left: number, top: number, width = 100, height = 40) {
  return {
    name,
    getBoundingClientRect: () => ({ left, top, right: left + width, bottom: top + height }),
    contains: (o: unknown) => o === undefined,
  }
}

describe('findNeighbour', () => {
  // A 3 x 3 grid of 100 x 40 cells with 20 px gaps, named by row and column.
  const grid = [0, 1, 2].flatMap((r) => [0, 1, 2].map((c) => box(`r${r}c${c}`, c * 120, r * 60)))
  const at = (n: string) => grid.find((b) => b.name === n)!
  const cases: [string, Direction, string, typeof grid, string | undefined][] = [
    ['grid right', 'ArrowRight', 'r1c1', grid, 'r1c2'],
    ['grid left', 'ArrowLeft', 'r1c1', grid, 'r1c0'],
    ['grid down', 'ArrowDown', 'r1c1', grid, 'r2c1'],
    ['grid up', 'ArrowUp', 'r1c1', grid, 'r0c1'],
    ['right edge has nothing', 'ArrowRight', 'r1c2', grid, undefined],
    ['top edge has nothing', 'ArrowUp', 'r0c0', grid, undefined],
    // a tall element to the right: overlapping on the cross axis wins over a nearer one in the cone
    [
      'overlap first',
      'ArrowRight',
      'a',
      [box('a', 0, 100), box('tall', 300, 0, 100, 400), box('near', 120, 150)],
      'tall',
    ],
    // nothing overlaps: the cone picks the one closer to the axis
    ['cone', 'ArrowDown', 'a', [box('a', 0, 0), box('far-side', 400, 100), box('cone', 150, 200)], 'cone'],
    // nothing below in the column or the cone: pass 3 still finds one lower down far to the side
    ['pass three', 'ArrowDown', 'a', [box('a', 0, 0), box('side', 900, 60)], 'side'],
    // left and right have no third pass
    ['no third pass sideways', 'ArrowRight', 'a', [box('a', 0, 0), box('up-far', 200, -900)], undefined],
    // equal scores keep the earlier candidate
    ['tie keeps first', 'ArrowDown', 'a', [box('a', 100, 0), box('left', 0, 100), box('right', 200, 100)], 'left'],
    // a candidate whose centre is not ahead is skipped
    ['centre not ahead', 'ArrowRight', 'a', [box('a', 0, 0, 300), box('inside-row', 100, 0, 50)], undefined],
  ]
  it.each(cases)('%s', (_name, dir, from, boxes, want) => {
    const current = boxes === grid ? at(from) : boxes.find((b) => b.name === from)!
    expect(findNeighbour(dir, current, boxes)?.name).toBe(want)
  })
})

function page(html: string) {
  document.body.innerHTML = html
  const el = (id: string) => document.getElementById(id) as HTMLElement
  return el
}

function key(k: string, target: Element = document.activeElement ?? document.body) {
  const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })
  target.dispatchEvent(e)
  return e
}

describe('remote navigation', () => {
  let remove: () => void = () => {}
  beforeEach(() => {
    remove = installRemoteNavigation()
  })
  afterEach(() => remove())

  const layout = `
    <nav data-nav-group="rail">
      <button id="home" data-rect="0 0 80 40">Home</button>
      <button id="live" data-rect="0 60 80 40" aria-current="page">Live</button>
    </nav>
    <main>
      <input id="search" data-rect="200 0 300 40">
      <button id="a" data-rect="200 60 100 40" data-focus-id="ch:1">A</button>
      <button id="b" data-rect="320 60 100 40" data-focus-id="grp:News &quot;]">B</button>
      <button id="skip" data-rect="440 60 100 40" data-nav-skip>skip</button>
      <button id="c" data-rect="200 120 100 40">C</button>
    </main>`

  it('moves with the arrows, into the rail on the left and back on the right', () => {
    const el = page(layout)
    el('a').focus()
    expect(key('ArrowRight').defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(el('b'))
    // the skipped element is never a target: nothing further right
    expect(key('ArrowRight').defaultPrevented).toBe(false)
    expect(document.activeElement).toBe(el('b'))
    key('ArrowLeft')
    key('ArrowLeft')
    expect(document.activeElement).toBe(el('live'))
    key('ArrowUp')
    expect(document.activeElement).toBe(el('home'))
    key('ArrowRight')
    expect(document.activeElement).toBe(el('a'))
  })

  it('leaves Left and Right to a text field, moves out with Up and Down, leaves it with the back key', () => {
    const el = page(layout)
    el('search').focus()
    expect(key('ArrowLeft').defaultPrevented).toBe(false)
    expect(document.activeElement).toBe(el('search'))
    const back = key('Escape')
    expect(back.defaultPrevented).toBe(true)
    // the button below whose centre lies nearest the field's centre
    expect(document.activeElement).toBe(el('b'))
    el('search').focus()
    key('ArrowDown')
    expect(document.activeElement).toBe(el('b'))
  })

  it('keeps the focus inside an open modal dialog', () => {
    const el = page(
      layout +
        `<div aria-modal="true" id="dlg"><button id="d1" data-rect="600 300 100 40">1</button>
         <button id="d2" data-rect="720 300 100 40">2</button></div>`,
    )
    el('a').focus()
    key('ArrowDown')
    expect(document.activeElement).toBe(el('d1'))
    key('ArrowRight')
    expect(document.activeElement).toBe(el('d2'))
    expect(key('ArrowRight').defaultPrevented).toBe(false)
    key('ArrowLeft')
    key('ArrowLeft')
    expect(document.activeElement).toBe(el('d1'))
  })

  it('does nothing inside an element that handles its own keys', () => {
    const el = page(
      layout + `<div data-own-keys aria-modal="true"><button id="p" data-rect="0 500 50 50">p</button></div>`,
    )
    el('p').focus()
    expect(key('ArrowUp').defaultPrevented).toBe(false)
    expect(document.activeElement).toBe(el('p'))
  })

  it('finds the remembered item again by its focus id after a rebuild, comparing values literally', () => {
    const el = page(layout)
    el('b').focus()
    page(layout.replace('id="b"', 'id="b2"'))
    expect(initialFocus(document)?.id).toBe('b2')
  })

  it('starts at the marked element, never in the rail or a field, when nothing is remembered', () => {
    const el = page(`<nav data-nav-group="rail"><button data-rect="0 0 10 10">r</button></nav>
      <div data-no-initial-focus><button id="n" data-rect="0 20 10 10">n</button></div>
      <input id="f" data-rect="0 40 10 10"><button id="x" data-rect="0 60 10 10">x</button>
      <button id="m" data-rect="0 80 10 10" data-initial-focus>m</button>`)
    expect(moveFocus('ArrowDown')).toBe(true)
    expect(document.activeElement).toBe(el('m'))
  })
})

describe('isBackKey', () => {
  it.each([
    [{ key: 'Escape', keyCode: 27 }, true],
    [{ key: 'GoBack', keyCode: 0 }, true],
    [{ key: 'BrowserBack', keyCode: 166 }, true],
    [{ key: 'Back', keyCode: 0 }, true],
    [{ key: 'Unidentified', keyCode: 10009 }, true],
    [{ key: 'Unidentified', keyCode: 461 }, true],
    [{ key: 'Backspace', keyCode: 8 }, false],
    [{ key: 'Enter', keyCode: 13 }, false],
  ])('%o', (e, want) => expect(isBackKey(e)).toBe(want))
})
