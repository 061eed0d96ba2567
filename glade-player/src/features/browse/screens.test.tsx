// @vitest-environment happy-dom
import { renderToStaticMarkup } from 'react-dom/server'
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { CatalogueItem, PlaylistSource, SeriesEpisode } from '../../catalogue/types'
import { XtreamClient } from '../../catalogue/xtream'
import { CatalogueView } from './Catalogue'
import { DetailPage, MovieDetail, SeriesDetail, seriesPlayChoice } from './Detail'
import { FavoritesScreen } from './Favorites'
import { Home } from './Home'
import { render, settle, user, type Rendered } from './testing'
import type { CatalogueViewProps, EpisodeProgress, HomeProps } from './types'

const film = (n: number, extra: Partial<CatalogueItem> = {}): CatalogueItem => ({
  id: `m${n}`,
  type: 'movie',
  name: `Film ${n}`,
  categoryId: 'movie:1',
  url: `http://prov.example/movie/u/p/${n}.mkv`,
  ...extra,
})

// The film grid's props: no groups, every title, no favourites, and callbacks that record their calls.
function filmGridProps(over: Partial<CatalogueViewProps> = {}): CatalogueViewProps {
  return {
    kind: 'movie',
    categories: [],
    category: 'all',
    onCategory: vi.fn(),
    items: [],
    favorites: [],
    onToggleFav: vi.fn(),
    onOpen: vi.fn(),
    onPlayMovie: vi.fn(),
    ...over,
  }
}

const show: CatalogueItem = {
  id: 's30',
  type: 'series',
  name: 'The Show (2019)',
  categoryId: 'series:1',
  seriesId: 30,
  plot: 'People do things.',
}

let screen: Rendered | undefined
afterEach(() => {
  screen?.unmount()
  screen = undefined
  vi.restoreAllMocks()
})

const buttonText = (r: Rendered, selector: string) => r.get(selector).textContent!.trim()

describe('the Resume label stops at 95 %', () => {
  it.each([
    [undefined, 'Play'],
    [0, 'Play'],
    [50, 'Resume'],
    [94, 'Resume'],
    [95, 'Play'],
    [96, 'Play'],
  ])('a film at %s %% offers %s', (pct, label) => {
    const movie = film(1, { rating: '7.4' })
    const warm = vi.fn()
    screen = render(
      <MovieDetail
        movie={movie}
        pct={pct}
        fav={false}
        onBack={vi.fn()}
        onPlay={vi.fn()}
        onToggleFav={vi.fn()}
        warmUp={warm}
      />,
    )
    expect(buttonText(screen, '.detail-actions .btn.primary')).toBe(label)
    expect(warm).toHaveBeenCalledWith(movie.url)
    expect(document.activeElement).toBe(screen.get('.detail-actions .btn.primary'))
    screen.unmount()

    screen = render(<CatalogueView {...filmGridProps({ items: [movie], progress: new Map([[movie.id, pct]]) })} />)
    expect(screen.get('.vv-detail .np-play').getAttribute('aria-label')).toBe(label)
  })
})

describe('MovieDetail', () => {
  it('shows the rating, favourite state and plays the film', () => {
    const movie = film(2, { rating: '0' })
    const onPlay = vi.fn()
    const onToggleFav = vi.fn()
    screen = render(
      <MovieDetail movie={movie} pct={40} fav onBack={vi.fn()} onPlay={onPlay} onToggleFav={onToggleFav} />,
    )
    expect(screen.container.querySelector('.facts')).toBeNull()
    expect(screen.get('.progress').getAttribute('aria-valuenow')).toBe('40')
    const fav = screen.get('.detail-actions .btn.ghost')
    expect(fav.textContent!.trim()).toBe('Favorited')
    expect(fav.className).toBe('btn ghost on')
    user(() => fav.click())
    expect(onToggleFav).toHaveBeenCalledWith('m2')
    user(() => screen!.get('.btn.primary').click())
    expect(onPlay).toHaveBeenCalledWith(movie)
  })
})

describe('seriesPlayChoice', () => {
  const ep = (season: number, episode: number): SeriesEpisode => ({
    id: `${season}-${episode}`,
    season,
    episode,
    title: `Episode ${episode}`,
    url: `http://p/series/u/p/${season}${episode}.mkv`,
  })
  const eps = [ep(1, 1), ep(1, 2), ep(1, 3), ep(2, 1), ep(2, 2)]
  const watched = (entries: [string, number, number][]) =>
    new Map(entries.map(([id, pct, updated]) => [id, { pct, updated }]))
  it.each([
    ['nothing watched', [], '1-1', 'Play'],
    [
      'S1 E3 at 50 % last',
      [
        ['1-3', 50, 9],
        ['2-2', 30, 2],
      ],
      '1-3',
      'Resume S1 E3',
    ],
    [
      'S1 E3 finished last',
      [
        ['1-3', 96, 9],
        ['1-1', 30, 2],
      ],
      '2-1',
      'Play S2 E1',
    ],
    [
      'the final episode at 96 % last',
      [
        ['2-2', 96, 9],
        ['1-2', 20, 1],
      ],
      '1-1',
      'Play',
    ],
    ['the final episode at 95 %', [['2-2', 95, 9]], '1-1', 'Play'],
    ['the final episode at 94 %', [['2-2', 94, 9]], '2-2', 'Resume S2 E2'],
  ] as [string, [string, number, number][], string, string][])('%s', (_, progress, id, label) => {
    const choice = seriesPlayChoice(eps, watched(progress))
    expect([choice.episode?.id, choice.label]).toEqual([id, label])
  })
  it('has no episode for an empty list', () => {
    expect(seriesPlayChoice([], undefined)).toEqual({ label: 'Play' })
  })
})

const source: PlaylistSource = {
  id: 'p',
  name: 'Panel',
  kind: 'xtream',
  server: 'http://panel.example',
  username: 'u',
  password: 'p',
}

function panelWith(answer: unknown, status = 200) {
  return new XtreamClient(source, async () => new Response(JSON.stringify(answer), { status }))
}

const seriesInfo = {
  episodes: {
    '1': [1, 2, 3].map((n) => ({ id: `10${n}`, episode_num: n, title: `Pilot ${n}`, container_extension: 'mkv' })),
    '2': [1, 2].map((n) => ({ id: `20${n}`, episode_num: n, title: `Return ${n}` })),
  },
}

describe('SeriesDetail', () => {
  it.each([
    ['the final episode at 96 %', { '202': { pct: 96, updated: 5 }, '101': { pct: 30, updated: 1 } }, 'Play', 1],
    ['S1 E3 at 50 %', { '103': { pct: 50, updated: 5 } }, 'Resume S1 E3', 1],
    ['S1 E3 finished', { '103': { pct: 99, updated: 5 } }, 'Play S2 E1', 2],
  ] as [string, Record<string, EpisodeProgress>, string, number][])(
    'last watched %s offers %s',
    async (_, progress, label, season) => {
      const onPlay = vi.fn()
      const warm = vi.fn()
      screen = render(
        <SeriesDetail
          series={show}
          xtream={panelWith(seriesInfo)}
          fav={false}
          onBack={vi.fn()}
          onPlay={onPlay}
          onToggleFav={vi.fn()}
          episodeProgress={progress}
          warmUp={warm}
        />,
      )
      expect(screen.get('.muted').textContent).toBe('Loading episodes…')
      expect(screen.get<HTMLButtonElement>('.btn.primary').disabled).toBe(true)
      await settle()
      expect(buttonText(screen, '.btn.primary')).toBe(label)
      expect(screen.all('.fact-value').map((f) => f.textContent)).toEqual(['2', '5'])
      expect(screen.all('[role="tab"]').map((t) => [t.textContent, t.getAttribute('aria-selected')])).toEqual([
        ['Season 1', String(season === 1)],
        ['Season 2', String(season === 2)],
      ])
      expect(screen.all('.episode').length).toBe(season === 1 ? 3 : 2)
      expect(warm).toHaveBeenCalledTimes(1)
      user(() => screen!.get('.btn.primary').click())
      expect(onPlay).toHaveBeenCalledTimes(1)
      expect(warm).toHaveBeenCalledWith(onPlay.mock.calls[0][0].url)
    },
  )

  it('lists the shown season and plays an episode', async () => {
    const onPlay = vi.fn()
    screen = render(
      <SeriesDetail
        series={show}
        xtream={panelWith(seriesInfo)}
        fav
        onBack={vi.fn()}
        onPlay={onPlay}
        onToggleFav={vi.fn()}
      />,
    )
    await settle()
    user(() => screen!.all('[role="tab"]')[1].click())
    const eps = screen.all('.episode')
    expect(eps.map((e) => e.getAttribute('data-focus-id'))).toEqual(['ep:201', 'ep:202'])
    expect(eps[1].textContent).toBe('E2Return 2')
    user(() => eps[1].click())
    expect(onPlay.mock.calls[0][0]).toMatchObject({ id: '202', season: 2, episode: 2 })
    expect(onPlay.mock.calls[0][1]).toBe(show)
  })

  it('shows the client failure in place and needs an Xtream Codes login', async () => {
    screen = render(
      <SeriesDetail
        series={show}
        xtream={panelWith({}, 500)}
        fav={false}
        onBack={vi.fn()}
        onPlay={vi.fn()}
        onToggleFav={vi.fn()}
      />,
    )
    await settle()
    expect(screen.get('.error').textContent).toBe('Server answered 500')
    expect(screen.all('.fact-value').map((f) => f.textContent)).toEqual(['—', '—'])
    screen.rerender(<SeriesDetail series={show} fav={false} onBack={vi.fn()} onPlay={vi.fn()} onToggleFav={vi.fn()} />)
    expect(screen.get('.error').textContent).toBe('Series need an Xtream Codes login.')
  })
})

function homeProps(over: Partial<HomeProps> = {}): HomeProps {
  return {
    counts: { live: 1200, movie: 0, series: 3 },
    art: { live: [] },
    loading: {},
    continueWatching: [],
    favoriteChannels: [],
    newMovies: [],
    newSeries: [],
    onOpenSection: vi.fn(),
    onPlayChannel: vi.fn(),
    onOpenItem: vi.fn(),
    ...over,
  }
}

describe('Home', () => {
  it.each([
    [{ movie: 42 }, 0, 'Loading… 42%'],
    [{ movie: -1 }, 0, '0 titles'],
    [{}, 0, '0 titles'],
    [{ movie: 42 }, 1, '1 title'],
  ])('loading %j with %i films: the Movies tile says %s', (loading, movies, line) => {
    screen = render(<Home {...homeProps({ loading, counts: { live: 1, movie: movies, series: 2 } })} />)
    expect(screen.get('[data-focus-id="tile:movie"]').getAttribute('aria-label')).toBe(`Movies, ${line}`)
    expect(screen.get('[data-focus-id="tile:live"]').getAttribute('aria-label')).toBe('Live TV, 1 channel')
    expect(screen.get('[data-focus-id="tile:series"]').getAttribute('aria-label')).toBe('Series, 2 shows')
  })

  it('opens the Series section for an entry whose series is gone, the detail page otherwise', () => {
    const p = homeProps({
      continueWatching: [
        { key: 'k:ep501', name: 'Gone Show · S2 E4', pct: 40 },
        { key: 'k:m1', name: 'Film 1', pct: 12, item: film(1) },
      ],
    })
    screen = render(<Home {...p} />)
    const cards = screen.all('.hm-resume')
    expect(cards.map((c) => c.getAttribute('aria-label'))).toEqual([
      'Gone Show, S2 E4, 40% watched',
      'Film 1, 12% watched',
    ])
    expect(cards[0].getAttribute('title')).toBe('Open the series to resume this episode')
    expect(cards[0].getAttribute('data-focus-id')).toBe('cw:k:ep501')
    expect(cards[0].querySelector('.hm-resume-meta')!.textContent).toBe('S2 E4 · 40% watched')
    user(() => cards[0].click())
    expect(p.onOpenSection).toHaveBeenCalledWith('series')
    expect(p.onOpenItem).not.toHaveBeenCalled()
    user(() => cards[1].click())
    expect(p.onOpenItem).toHaveBeenCalledWith(film(1))
  })

  it('shows favourite channels and the newest films, with the Live TV tile as the initial focus', () => {
    const fav: CatalogueItem = {
      id: 'c1',
      type: 'live',
      name: 'UK: BBC ONE HD',
      categoryId: 'live:1',
      url: 'http://p/1.ts',
    }
    const p = homeProps({ favoriteChannels: [fav], newMovies: [film(1), film(2)] })
    screen = render(<Home {...p} />)
    expect(screen.all('[data-initial-focus]').map((e) => e.getAttribute('data-focus-id'))).toEqual(['tile:live'])
    expect(screen.get('[data-focus-id="tile:live"] .hm-card-meta').textContent!.trim()).toBe('1 favorite')
    expect(screen.all('.hm-title').map((h) => h.textContent)).toEqual(['Favorite channels', 'Movies'])
    user(() => screen!.get('[data-focus-id="fav:c1"]').click())
    expect(p.onPlayChannel).toHaveBeenCalledWith(fav)
    user(() => screen!.get('[data-focus-id="home:m2"]').click())
    expect(p.onOpenItem).toHaveBeenCalledWith(film(2))
    user(() => screen!.get('.hm-more').click())
    expect(p.onOpenSection).toHaveBeenCalledWith('movie')
    const arrows = screen.all('.hm-arrow')
    expect(arrows.every((a) => a.hasAttribute('data-nav-skip') && a.getAttribute('tabindex') === '-1')).toBe(true)
  })
})

describe('CatalogueView', () => {
  it('a first click selects a poster, a second opens it', () => {
    const items = [film(1), film(2, { rating: '6.46', year: 2001 })]
    const onOpen = vi.fn()
    screen = render(
      <CatalogueView
        {...filmGridProps({
          categories: [{ id: 'movie:1', name: 'Action', type: 'movie' }],
          items,
          favorites: new Set(['m2']),
          onOpen,
        })}
      />,
    )
    expect(screen.get('.pgrid-cell.sel [data-focus-id]').getAttribute('data-focus-id')).toBe('it:m1')
    const second = screen.get('[data-focus-id="it:m2"]')
    expect(second.getAttribute('aria-label')).toBe('Film 2, 2001, rated 6.5')
    user(() => second.click())
    expect(onOpen).not.toHaveBeenCalled()
    expect(screen.get('.vv-detail').getAttribute('aria-label')).toBe('Film 2 details')
    expect(screen.get('.vv-detail .vv-meta').textContent).toBe('2001★ 6.5')
    user(() => second.click())
    expect(onOpen).toHaveBeenCalledWith(items[1])
    expect(screen.get('.lv-groups [data-focus-id="grp:all"]').textContent).toBe('All movies2 titles')
  })

  it.each([
    [undefined, 'it:m0', 120],
    ['m5', 'it:m5', 120],
    ['m400', 'it:m400', 461],
    ['gone', 'it:m0', 120],
  ])('back from the detail page of %s, the screen starts with %s selected and %i posters drawn', (back, sel, drawn) => {
    const items = Array.from({ length: 1000 }, (_, n) => film(n))
    screen = render(<CatalogueView {...filmGridProps({ items, returnTo: back })} />)
    expect(screen.get('.pgrid-cell.sel [data-focus-id]').getAttribute('data-focus-id')).toBe(sel)
    expect(screen.all('.pgrid .pcard')).toHaveLength(drawn)
  })

  it.each([
    ['m90', 120],
    ['m95', 150],
  ])('with the focus moved to %s, the grid has %i posters drawn', (id, drawn) => {
    const items = Array.from({ length: 150 }, (_, n) => film(n))
    screen = render(<CatalogueView {...filmGridProps({ items })} />)
    user(() => screen!.get(`[data-focus-id="it:${id}"]`).focus())
    expect(screen.all('.pgrid .pcard')).toHaveLength(drawn)
  })
})

describe('FavoritesScreen', () => {
  const base = {
    epg: new Map(),
    favorites: [],
    onSelect: vi.fn(),
    onPlay: vi.fn(),
    onCatchup: vi.fn(),
    onToggleFav: vi.fn(),
    onOpenSettings: vi.fn(),
    onOpen: vi.fn(),
  }
  it('is empty without favourites, else channels without groups and a grid of films and series', () => {
    screen = render(<FavoritesScreen {...base} channels={[]} items={[]} />)
    expect(screen.get('.empty-title').textContent).toBe('No favorites yet')
    const ch: CatalogueItem = { id: 'c1', type: 'live', name: 'One', categoryId: 'live:1', url: 'http://p/1.ts' }
    screen.rerender(<FavoritesScreen {...base} channels={[ch]} items={[film(1), show]} />)
    expect(screen.get('.lv').className).toBe('lv lv-flat')
    expect(screen.container.querySelector('.lv-groups, .lv-pills')).toBeNull()
    expect(screen.get('.row-section .row-title').textContent).toBe('Movies and series')
    user(() => screen!.get('[data-focus-id="it:s30"]').click())
    expect(base.onOpen).toHaveBeenCalledWith(show)
  })
})

describe('provider pictures in style values', () => {
  const hostile = 'http://x/a.png"), url("http://elsewhere/t.png'
  const escaped = String.raw`background-image:url("http://x/a.png\"), url(\"http://elsewhere/t.png")`
  const styles = (html: string) => {
    const doc = new DOMParser().parseFromString(html, 'text/html')
    return Array.from(doc.querySelectorAll('[style]')).map((e) => e.getAttribute('style')!)
  }
  it.each([
    ['the detail page backdrop', <DetailPage item={film(1, { logo: hostile })} onBack={() => {}} />],
    ['the catalogue side pane', <CatalogueView {...filmGridProps({ items: [film(1, { logo: hostile })] })} />],
    [
      'the home tiles and backdrop',
      <Home
        {...homeProps({
          art: { live: [], movie: hostile, series: hostile },
          continueWatching: [{ key: 'k:m1', name: 'Film 1', pct: 10, item: film(1, { logo: hostile }) }],
        })}
      />,
    ],
  ])('%s quotes and escapes the address', (_, element) => {
    const pictures = styles(renderToStaticMarkup(element)).filter((s) => s.includes('url('))
    expect(pictures.length).toBeGreaterThan(0)
    for (const style of pictures) expect(style).toBe(escaped)
  })
})
