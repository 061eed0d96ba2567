// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { CatalogueCategory, CatalogueItem, GuideMap, GuideProgramme } from '../../catalogue/types'
import { XtreamClient } from '../../catalogue/xtream'
import { formatClock } from './derived'
import { LiveTv } from './LiveTv'
import { render, user, type Rendered } from './testing'
import type { LiveTvProps } from './types'

const channel = (n: number, extra: Partial<CatalogueItem> = {}): CatalogueItem => ({
  id: `c${n}`,
  type: 'live',
  name: `Channel ${n}`,
  categoryId: 'live:1',
  url: `http://prov.example/live/u/p/${n}.ts`,
  ...extra,
})

const channels = [1, 2, 3, 4, 5].map((n) => channel(n))
const categories: CatalogueCategory[] = [{ id: 'live:1', name: 'News', type: 'live' }]

function props(over: Partial<LiveTvProps> = {}): LiveTvProps {
  return {
    channels,
    categories,
    category: 'all',
    onCategory: vi.fn(),
    groupCounts: new Map([['live:1', 5]]),
    totalChannels: 5,
    epg: new Map(),
    favorites: [],
    selectedId: undefined,
    searching: false,
    onSelect: vi.fn(),
    onPlay: vi.fn(),
    onCatchup: vi.fn(),
    onToggleFav: vi.fn(),
    onOpenSettings: vi.fn(),
    ...over,
  }
}

const row = (r: Rendered, id: string) => r.get<HTMLButtonElement>(`.lv-ch[data-focus-id="ch:${id}"]`)

let screen: Rendered | undefined
afterEach(() => {
  screen?.unmount()
  screen = undefined
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('LiveTv selection', () => {
  it('without a selected id shows the first channel, marked selected, with the initial focus', () => {
    screen = render(<LiveTv {...props()} />)
    const first = row(screen, 'c1')
    expect(first.classList.contains('sel')).toBe(true)
    expect(first.getAttribute('aria-current')).toBe('true')
    expect(first.hasAttribute('data-initial-focus')).toBe(true)
    expect(first.getAttribute('aria-label')).toBe('Channel 1. Press again to watch')
    expect(screen.all('[data-initial-focus]')).toEqual([first])
    expect(screen.get('.lv-detail').getAttribute('aria-label')).toBe('Channel 1 details')
    expect(screen.all('.lv-row').map((li) => li.className)).toEqual([
      'lv-row d0',
      'lv-row d1',
      'lv-row d2',
      'lv-row d3',
      'lv-row d4',
    ])
    expect(screen.get('.lv-rows').getAttribute('aria-label')).toBe('Channels')
  })

  it('lists nothing but the empty state without channels', () => {
    screen = render(<LiveTv {...props({ channels: [] })} />)
    expect(screen.get('.empty').textContent).toBe('No channels hereTry another group, or check your search.')
    expect(screen.container.querySelector('.lv-detail')).toBeNull()
  })

  describe('from the keyboard', () => {
    beforeEach(() => {
      vi.useFakeTimers()
    })

    it('ArrowUp and ArrowDown go to the same button of the row above or below; past the ends the page decides', () => {
      screen = render(<LiveTv {...props()} />)
      const reachedPage: string[] = []
      const onPage = (e: KeyboardEvent) => reachedPage.push(e.key)
      window.addEventListener('keydown', onPage)
      document.documentElement.classList.add('free-scroll')
      const press = (key: string) => {
        const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })
        user(() => document.activeElement!.dispatchEvent(event))
        return event.defaultPrevented
      }
      const focused = () => {
        const a = document.activeElement!
        return `${a.closest('li')!.querySelector('.lv-ch')!.getAttribute('data-focus-id')} ${a.className}`
      }
      try {
        user(() => row(screen!, 'c2').focus())
        expect(press('ArrowDown')).toBe(true)
        expect(focused()).toBe('ch:c3 lv-ch')
        expect(document.documentElement.classList.contains('free-scroll')).toBe(false)
        expect(press('ArrowUp')).toBe(true)
        expect(focused()).toBe('ch:c2 lv-ch')
        user(() => row(screen!, 'c4').parentElement!.querySelector<HTMLButtonElement>('.fav')!.focus())
        expect(press('ArrowDown')).toBe(true)
        expect(focused()).toBe('ch:c5 fav')
        expect(reachedPage).toEqual([])
        expect(press('ArrowDown')).toBe(false) // the last row
        user(() => row(screen!, 'c1').focus())
        expect(press('ArrowUp')).toBe(false) // the first row
        expect(press('ArrowRight')).toBe(false)
        expect(reachedPage).toEqual(['ArrowDown', 'ArrowUp', 'ArrowRight'])
      } finally {
        window.removeEventListener('keydown', onPage)
      }
    })

    it('resting 200 ms selects nothing, resting 250 ms selects', () => {
      const p = props({ selectedId: 'c1' })
      screen = render(<LiveTv {...p} />)
      user(() => row(screen!, 'c2').focus())
      user(() => vi.advanceTimersByTime(200))
      user(() => row(screen!, 'c3').focus())
      user(() => vi.advanceTimersByTime(249))
      expect(p.onSelect).not.toHaveBeenCalled()
      user(() => vi.advanceTimersByTime(1))
      expect(p.onSelect).toHaveBeenCalledTimes(1)
      expect(p.onSelect).toHaveBeenCalledWith(channels[2])
    })

    it('resting on the selected row selects nothing again', () => {
      const p = props({ selectedId: 'c2' })
      screen = render(<LiveTv {...p} />)
      user(() => row(screen!, 'c2').focus())
      user(() => vi.advanceTimersByTime(1000))
      expect(p.onSelect).not.toHaveBeenCalled()
    })

    it('moving from a row with a pending selection to its star selects at once', () => {
      const p = props({ selectedId: 'c1' })
      screen = render(<LiveTv {...p} />)
      const r = row(screen, 'c3')
      user(() => r.focus())
      user(() => vi.advanceTimersByTime(100))
      user(() => r.parentElement!.querySelector<HTMLButtonElement>('.fav')!.focus())
      expect(p.onSelect).toHaveBeenCalledWith(channels[2])
      user(() => vi.advanceTimersByTime(1000))
      expect(p.onSelect).toHaveBeenCalledTimes(1)
    })

    it('moving into the detail pane with a pending selection selects at once; elsewhere it drops it', () => {
      const p = props({ selectedId: 'c1' })
      screen = render(<LiveTv {...p} />)
      user(() => row(screen!, 'c4').focus())
      user(() => screen!.get<HTMLButtonElement>('.lv-detail .np-play').focus())
      expect(p.onSelect).toHaveBeenCalledWith(channels[3])
      user(() => row(screen!, 'c5').focus())
      user(() => row(screen!, 'c2').parentElement!.querySelector<HTMLButtonElement>('.fav')!.focus())
      user(() => vi.advanceTimersByTime(1000))
      expect(p.onSelect).toHaveBeenCalledTimes(1)
    })

    it('Enter on a row reached from the keyboard plays it at once, selected or not', () => {
      const p = props({ selectedId: 'c1' })
      screen = render(<LiveTv {...p} />)
      user(() => row(screen!, 'c3').focus())
      user(() => row(screen!, 'c3').click())
      expect(p.onPlay).toHaveBeenCalledWith(channels[2])
      expect(p.onSelect).not.toHaveBeenCalled()
    })

    it('a pending selection is dropped when the screen goes away', () => {
      const p = props({ selectedId: 'c1' })
      screen = render(<LiveTv {...p} />)
      user(() => row(screen!, 'c2').focus())
      screen.unmount()
      screen = undefined
      vi.advanceTimersByTime(1000)
      expect(p.onSelect).not.toHaveBeenCalled()
    })
  })

  it('a mouse click selects and a second click plays', () => {
    const p = props({ selectedId: 'c1' })
    screen = render(<LiveTv {...p} />)
    user(() => row(screen!, 'c2').click())
    expect(p.onSelect).toHaveBeenCalledWith(channels[1])
    expect(p.onPlay).not.toHaveBeenCalled()
    screen.rerender(<LiveTv {...p} selectedId="c2" />)
    user(() => row(screen!, 'c2').click())
    expect(p.onPlay).toHaveBeenCalledWith(channels[1])
    expect(p.onSelect).toHaveBeenCalledTimes(1)
  })

  it('a touch plays at once', () => {
    vi.spyOn(window, 'matchMedia').mockImplementation(
      (query: string) => ({ matches: query === '(pointer: coarse)', media: query }) as MediaQueryList,
    )
    const p = props({ selectedId: 'c1' })
    screen = render(<LiveTv {...p} />)
    user(() => row(screen!, 'c4').click())
    expect(p.onPlay).toHaveBeenCalledWith(channels[3])
    expect(p.onSelect).not.toHaveBeenCalled()
  })

  it('the star of a row toggles that channel', () => {
    const p = props({ favorites: new Set(['c2']) })
    screen = render(<LiveTv {...p} />)
    const star = row(screen, 'c2').parentElement!.querySelector<HTMLButtonElement>('.fav')!
    expect(star.getAttribute('aria-pressed')).toBe('true')
    user(() => star.click())
    expect(p.onToggleFav).toHaveBeenCalledWith('c2')
    expect(p.onSelect).not.toHaveBeenCalled()
  })
})

describe('LiveTv detail pane', () => {
  const hour = 3_600_000
  const now = Date.UTC(2026, 0, 10, 20, 0)
  const prog = (from: number, to: number, title: string, desc?: string): GuideProgramme => ({
    channel: 'one.uk',
    start: now + from * hour,
    stop: now + to * hour,
    title,
    ...(desc ? { desc } : {}),
  })
  const guide: GuideMap = new Map([
    [
      'one.uk',
      [
        prog(-30, -29, 'Too old'),
        prog(-4, -3, 'Earlier'),
        prog(-3, -2, 'Before'),
        prog(-2, -1, 'Short'),
        prog(-1, 181 / 60, 'Film', 'A long film.'),
        prog(181 / 60, 5, 'After'),
        prog(13, 14, 'Too far'),
      ],
    ],
  ])

  beforeEach(() => {
    vi.useFakeTimers({ now, toFake: ['Date', 'setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
  })

  it('shows now and next, the time left and the way to the guide and replay', () => {
    const xtream = new XtreamClient({ id: 'x', name: 'x', kind: 'xtream', server: 'http://p' }, fetch)
    const one = channel(1, {
      epgId: 'one.uk',
      catchupDays: 3,
      streamId: 7,
      logo: 'http://x/a.png"), url("http://elsewhere/t.png',
    })
    const p = props({ channels: [one], epg: guide, xtream, guideUrl: 'http://p/xmltv.php' })
    screen = render(<LiveTv {...p} />)
    const pane = screen.get('.lv-detail')
    expect(pane.querySelector('.np-title')!.textContent).toBe('Film')
    expect(pane.querySelector('.np-desc')!.textContent).toBe('A long film.')
    expect(pane.querySelector('.left')!.textContent).toBe('3 h left')
    expect(pane.querySelector('.np-next')!.textContent).toBe(`Next · ${formatClock(now + (181 / 60) * hour)} After`)
    expect(row(screen, 'c1').getAttribute('aria-label')).toBe('Channel 1, now: Film. Press again to watch')
    expect(screen.get('.lv-rp').getAttribute('title')).toBe('Replay available')
    const art = pane.querySelector<HTMLElement>('.np-art')!
    expect(art.className).toBe('np-art logo')

    const toggle = screen.get<HTMLButtonElement>('.np-actions button[aria-label="TV guide and replay"]')
    user(() => toggle.click())
    expect(pane.className).toBe('lv-detail np guide-open')
    const items = screen.all('.lv-guide li')
    expect(items.map((li) => li.querySelector('.lv-ptitle')!.textContent)).toEqual([
      'Earlier',
      'Before',
      'Short',
      'Film',
      'After',
    ])
    expect(items.map((li) => li.className)).toEqual(['past', 'past', 'past', 'lv-on-air', ''])
    // The focus goes to the first Replay button of a past programme.
    expect(document.activeElement).toBe(items[0].querySelector('button'))
    user(() => (items[1].querySelector('button') as HTMLButtonElement).click())
    expect(p.onCatchup).toHaveBeenCalledWith(one, guide.get('one.uk')![2])
    user(() => (items[3].querySelector('button') as HTMLButtonElement).click())
    expect(p.onPlay).toHaveBeenCalledWith(one)
    expect(items[4].getAttribute('tabindex')).toBe('0')

    // Another channel closes the guide.
    const two = channel(2, { epgId: 'one.uk' })
    screen.rerender(<LiveTv {...p} channels={[one, two]} selectedId="c2" />)
    expect(screen.get('.lv-detail').className).toBe('lv-detail np')
    expect(screen.get('.np-actions button[aria-label="TV guide"]').getAttribute('aria-pressed')).toBe('false')
  })

  it('marks replay only where it can start: an M3U channel with catch-up days has no Replay button, nor mark', () => {
    const xtream = new XtreamClient({ id: 'x', name: 'x', kind: 'xtream', server: 'http://p' }, fetch)
    // "catchup-days" of an M3U entry: the channel knows its days, but only an Xtream Codes account makes replays
    const m3u = channel(1, { epgId: 'one.uk', catchupDays: 7 })
    const p = props({ channels: [m3u, channel(2, { catchupDays: 7, streamId: 8 })], epg: guide })
    screen = render(<LiveTv {...p} />)
    expect(screen.container.querySelector('.lv-rp')).toBeNull()
    user(() => screen!.get<HTMLButtonElement>('.np-actions button[aria-label="TV guide"]').click())
    expect(screen.container.querySelector('.lv-guide .past button')).toBeNull()
    // the same channels of an Xtream Codes account: the one with a stream id can replay
    screen.rerender(<LiveTv {...p} xtream={xtream} />)
    const marks = screen.all('.lv-rp').map((m) => m.closest('.lv-ch')!.getAttribute('data-focus-id'))
    expect(marks).toEqual(['ch:c2'])
  })

  it('without programme info offers to add a guide link only when the playlist has none', () => {
    const p = props({ channels: [channel(1, { epgId: 'none' })] })
    screen = render(<LiveTv {...p} />)
    expect(screen.get('.np-title').textContent).toBe('Channel 1')
    expect(screen.get('.np-desc').textContent).toBe('No programme info for this channel.')
    user(() => screen!.get<HTMLButtonElement>('button.link').click())
    expect(p.onOpenSettings).toHaveBeenCalled()
    screen.rerender(<LiveTv {...p} guideUrl="http://g/guide.xml" />)
    expect(screen.container.querySelector('button.link')).toBeNull()
  })
})

describe('GroupColumn', () => {
  const cats: CatalogueCategory[] = [
    { id: 'live:1', name: 'UK| NEWS', type: 'live' },
    { id: 'live:2', name: 'UK| SPORTS', type: 'live' },
    { id: 'live:3', name: 'FR| FILMS', type: 'live' },
    { id: 'live:4', name: 'FR| INFO', type: 'live' },
    { id: 'live:5', name: 'Kids', type: 'live' },
  ]

  it('a collapsed section keeps its selected group', () => {
    const p = props({ categories: cats, category: 'live:2', groupCounts: { 'live:2': 1, 'live:1': 40 } })
    screen = render(<LiveTv {...p} />)
    const header = screen.get<HTMLButtonElement>('[data-focus-id="gsec:UK"]')
    expect(header.getAttribute('aria-expanded')).toBe('true')
    user(() => header.click())
    expect(header.getAttribute('aria-expanded')).toBe('false')
    const uk = header.parentElement!
    expect(uk.getAttribute('aria-label')).toBe('UK groups')
    expect(Array.from(uk.querySelectorAll('.lv-group')).map((b) => b.getAttribute('data-focus-id'))).toEqual([
      'grp:live:2',
    ])
    expect(uk.querySelector('.lv-gc')!.textContent).toBe('1 channel')
    user(() => header.click())
    expect(uk.querySelectorAll('.lv-group').length).toBe(2)
  })

  it('marks the distance of every group button from the active one and picks groups', () => {
    const p = props({ categories: cats, category: 'live:2' })
    screen = render(<LiveTv {...p} />)
    const buttons = screen.all('.lv-groups .lv-group')
    expect(buttons.map((b) => b.getAttribute('data-focus-id'))).toEqual([
      'grp:all',
      'grp:live:5',
      'grp:live:1',
      'grp:live:2',
      'grp:live:3',
      'grp:live:4',
    ])
    expect(buttons.map((b) => b.getAttribute('data-dist'))).toEqual(['3', '2', '1', '0', '1', '2'])
    expect(buttons[0].textContent).toBe('All channels5 channels')
    user(() => buttons[4].click())
    expect(p.onCategory).toHaveBeenCalledWith('live:3')
  })

  it('ArrowRight moves straight to the channel row level with the focused group', () => {
    const p = props({ categories: cats, category: 'live:2' })
    screen = render(<LiveTv {...p} />)
    // Rows 100 px apart from the top; group buttons 40 px apart.
    const top = (el: Element) => {
      const rowIndex = screen!.all('.lv-ch').indexOf(el as HTMLElement)
      if (rowIndex >= 0) return rowIndex * 100
      return screen!.all('.lv-group').indexOf(el as HTMLElement) * 40
    }
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const y = top(this)
      return { top: y, bottom: y + 30, height: 30, left: 0, right: 10, width: 10, x: 0, y } as DOMRect
    })
    const group = screen.get<HTMLButtonElement>('[data-focus-id="grp:live:3"]') // fifth button: top 160
    user(() => group.focus())
    const key = new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true, cancelable: true })
    user(() => group.dispatchEvent(key))
    expect(document.activeElement?.getAttribute('data-focus-id')).toBe('ch:c3')
    expect(key.defaultPrevented).toBe(true)
  })

  // Wide layout: rows 100 px apart at the left, each with its star at the right end; the detail pane's three
  // controls side by side at the bottom right, below every row's reach.
  it.each([
    ['from a row star with nothing to its right: into the pane', 0, true, 'pane'],
    ['from a row with its star to its right: left to the navigation', 0, false, 'navigation'],
    ['from a star level with the pane controls: left to the navigation', 4, true, 'navigation'],
  ])('ArrowRight %s', (_, rowIndex, fromStar, expected) => {
    screen = render(<LiveTv {...props()} />)
    const rows = screen.all('.lv-ch')
    const paneButtons = screen.all('.lv-detail button')
    vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const rect = (left: number, top: number, width: number, height: number) =>
        ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top }) as DOMRect
      const row = rows.indexOf(this as HTMLElement)
      if (row >= 0) return rect(0, row * 100, 300, 90)
      const starOf = rows.findIndex((r) => r.parentElement?.querySelector('.fav') === this)
      if (starOf >= 0) return rect(260, starOf * 100 + 50, 30, 30)
      const control = paneButtons.indexOf(this as HTMLElement)
      if (control >= 0) return rect(400 + control * 50, 430, 40, 40)
      return rect(0, 0, 0, 0)
    })
    const from = fromStar ? rows[rowIndex].parentElement!.querySelector<HTMLElement>('.fav')! : rows[rowIndex]
    user(() => from.focus())
    const key = new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true, cancelable: true })
    user(() => from.dispatchEvent(key))
    if (expected === 'pane') {
      expect(document.activeElement).toBe(paneButtons[0])
      expect(key.defaultPrevented).toBe(true)
    } else {
      // The page-wide navigation (not installed here) takes the key.
      expect(document.activeElement).toBe(from)
      expect(key.defaultPrevented).toBe(false)
    }
  })
})
