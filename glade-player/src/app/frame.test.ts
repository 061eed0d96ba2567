import { describe, expect, it, vi } from 'vitest'
import type { CatalogueItem } from '../catalogue/types'
import type { ProgressEntry } from '../userdata/userData'
import {
  backAction,
  continueWatching,
  filterItems,
  homeArt,
  libraryViews,
  prepareNames,
  resumePosition,
  searchKey,
  zapList,
  zapTarget,
  type BackState,
} from './frame'

const ch = (id: string, name: string, categoryId: string, logo?: string): CatalogueItem => ({
  id,
  type: 'live',
  name,
  categoryId,
  logo,
})

describe('search and group filtering', () => {
  const channels = [
    ch('1', 'UK: BBC News HD', 'uk'),
    ch('2', 'Sky NEWS', 'uk'),
    ch('3', 'Euronews', 'eu'),
    ch('4', 'Arte', 'eu'),
    ch('5', 'Télé News', 'fr'),
  ]
  const views = libraryViews({ items: channels })
  const shown = (group: string, text: string) =>
    filterItems(views.live, text !== '' ? 'all' : group, searchKey(text), views.namesOf).map((c) => c.id)

  it.each([
    ['all', '', ['1', '2', '3', '4', '5']],
    ['eu', '', ['3', '4']],
    // a search covers every group, matches the raw name in any case, anywhere
    ['eu', 'news', ['1', '2', '3', '5']],
    ['all', 'NEWS', ['1', '2', '3', '5']],
    ['uk', 'uk:', ['1']],
    // no folding of accents or punctuation
    ['all', 'tele', []],
    ['all', 'télé', ['5']],
    // spaces only: filters nothing, and a search still covers all groups
    ['eu', '   ', ['1', '2', '3', '4', '5']],
    ['all', '  arte ', ['4']],
  ])('group %j, text %j', (group, text, want) => expect(shown(group, text)).toEqual(want))

  it('keeps the library order and takes per-part lists when the library has them', () => {
    const film: CatalogueItem = { id: 'm1', type: 'movie', name: 'Film', categoryId: 'f' }
    const v = libraryViews({ items: [], byPart: { live: channels, movie: [film], series: [] } })
    expect(v.movie).toEqual([film])
    expect(v.groupCounts).toEqual(
      new Map([
        ['uk', 2],
        ['eu', 2],
        ['fr', 1],
      ]),
    )
    expect(v.namesOf(v.movie)).toEqual(['film'])
    expect(v.namesOf(v.live)).toBe(v.namesOf(v.live)) // made once per list
  })

  // Items whose names count how often they are read.
  const counted = (n: number, type: CatalogueItem['type']) => {
    const reads = { n: 0 }
    const items = Array.from({ length: n }, (_, i) => {
      const item = { id: `${type}${i}`, type, categoryId: 'c' } as CatalogueItem
      Object.defineProperty(item, 'name', {
        get: () => {
          reads.n++
          return `Name ${i}`
        },
      })
      return item
    })
    return { items, reads }
  }

  it('makes the lower-cased names in idle time, before the first search, once per list', () => {
    vi.useFakeTimers()
    try {
      const live = counted(3, 'live')
      const movie = counted(2, 'movie')
      const v = libraryViews({ items: [], byPart: { live: live.items, movie: movie.items, series: [] } })
      prepareNames(v)
      expect(live.reads.n + movie.reads.n).toBe(0) // nothing before the page is idle
      vi.runAllTimers()
      expect([live.reads.n, movie.reads.n]).toEqual([3, 2])
      expect(filterItems(v.live, 'all', 'name 2', v.namesOf).map((c) => c.id)).toEqual(['live2'])
      expect(filterItems(v.movie, 'all', 'name', v.namesOf)).toHaveLength(2)
      // a library published again with the same lists (another part arrived) keeps them
      const again = libraryViews({ items: [], byPart: { live: live.items, movie: movie.items, series: [] } })
      prepareNames(again)
      vi.runAllTimers()
      filterItems(again.live, 'all', 'x', again.namesOf)
      expect([live.reads.n, movie.reads.n]).toEqual([3, 2])
    } finally {
      vi.useRealTimers()
    }
  })

  it('stops making names when cancelled (a new library arrived first)', () => {
    vi.useFakeTimers()
    try {
      const live = counted(3, 'live')
      const stop = prepareNames(libraryViews({ items: [], byPart: { live: live.items, movie: [], series: [] } }))
      stop()
      vi.runAllTimers()
      expect(live.reads.n).toBe(0)
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('continue watching', () => {
  const entry = (position: number, updated: number, name = 'x', duration = 100): ProgressEntry => ({
    position,
    duration,
    updated,
    name,
  })
  const movie: CatalogueItem = { id: 'm7', type: 'movie', name: 'Heat (1995)', categoryId: 'c' }
  const series: CatalogueItem = { id: 's3', type: 'series', name: 'The Wire', categoryId: 'c' }
  const views = { movie: [movie], series: [series] }

  it('drops finished entries (95 % or more) and other playlists, newest first', () => {
    const progress = {
      'k:m7': entry(50, 5, 'Heat (1995)'),
      'k:m8': entry(95, 9),
      'k:m9': entry(94.4, 1),
      'other:m7': entry(10, 10),
      'k:epe1': entry(20, 7, 'The Wire · S1 E3'),
      'k:epe2': entry(20, 8, 'Gone Show · S2 E1'),
    }
    const got = continueWatching(progress, 'k', views)
    expect(got.map((e) => [e.key, e.pct, e.item?.id])).toEqual([
      ['k:epe2', 20, undefined],
      ['k:epe1', 20, 's3'],
      ['k:m7', 50, 'm7'],
      ['k:m9', 94, undefined],
    ])
    expect(got[1].name).toBe('The Wire · S1 E3')
  })

  it('keeps the 10 most recently updated', () => {
    const progress = Object.fromEntries(Array.from({ length: 14 }, (_, i) => [`k:m${i}`, entry(10, i)]))
    expect(continueWatching(progress, 'k', views).map((e) => e.key)).toEqual(
      Array.from({ length: 10 }, (_, i) => `k:m${13 - i}`),
    )
  })

  it('resumes only below 95 %', () => {
    expect(resumePosition(entry(60, 1))).toBe(60)
    expect(resumePosition(entry(95, 1))).toBeUndefined()
    expect(resumePosition(entry(5700, 1, 'x', 6000))).toBeUndefined()
    expect(resumePosition(undefined)).toBeUndefined()
  })
})

describe('previous and next channel', () => {
  const a = ch('a', 'A', 'g')
  const b = ch('b', 'B', 'g')
  const c = ch('c', 'C', 'g')
  const d = ch('d', 'D', 'h')
  it.each([
    [[a, b, c], 'a', -1, 'c'],
    [[a, b, c], 'c', 1, 'a'],
    [[a, b, c], 'b', 1, 'c'],
    [[a, b, c], 'b', -1, 'a'],
    [[a], 'a', 1, 'a'],
    [[a, b, c], 'd', 1, undefined],
    [[], 'a', 1, undefined],
  ] as const)('%#: from %s by %i', (list, from, step, want) => expect(zapTarget([...list], from, step)?.id).toBe(want))

  it('walks the favourites on Favorites, else the channels shown, else all', () => {
    expect(zapList('favorites', [d], [a, b], [a, b, c, d])).toEqual([d])
    expect(zapList('favorites', [], [a, b], [a, b, c, d])).toEqual([a, b])
    expect(zapList('live', [d], [a, b], [a, b, c, d])).toEqual([a, b])
    expect(zapList('home', [d], [], [a, b, c, d])).toEqual([a, b, c, d])
  })
})

describe('home art', () => {
  it('takes favourite logos first, then the first channels, four distinct at most', () => {
    const live = [ch('1', 'a', 'g', 'L1'), ch('2', 'b', 'g', 'L2'), ch('3', 'c', 'g', 'L2'), ch('4', 'd', 'g', 'L3')]
    const fav = [ch('9', 'f', 'g', 'F'), ch('8', 'e', 'g', 'L1')]
    expect(homeArt(fav, { live, movie: [], series: [] }).live).toEqual(['F', 'L1', 'L2', 'L3'])
  })
})

describe('the back key', () => {
  const base: BackState = {
    manageOpen: false,
    accountOpen: false,
    addOpen: false,
    hasPlaylist: true,
    settled: true,
    detailOpen: false,
    section: 'home',
  }
  it.each([
    [{ manageOpen: true, accountOpen: true }, false, 'close-manage'],
    [{ accountOpen: true, detailOpen: true }, false, 'close-account'],
    [{ addOpen: true, section: 'settings' }, false, 'close-add'],
    [{ hasPlaylist: false }, false, 'sign-out'],
    [{ hasPlaylist: false }, true, undefined],
    [{ hasPlaylist: false, settled: false }, false, undefined],
    [{ detailOpen: true, section: 'movie' }, false, 'close-detail'],
    [{ section: 'settings' }, false, 'home'],
    [{ section: 'live' }, true, 'home'],
    [{}, false, undefined],
  ] as const)('%j, Backspace %s', (state, backspace, want) =>
    expect(backAction({ ...base, ...state }, backspace)).toBe(want),
  )
})
