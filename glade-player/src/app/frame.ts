// The frame's rules that do not need React: the sections, the library views, the search, continue watching, the
// previous/next channel and the back key.

import type { CatalogueItem } from '../catalogue/types'
import { finishedPct, resumablePct, splitEpisodeName, type ContinueEntry } from '../features/browse'
import type { ProgressEntry } from '../userdata/userData'

export type SectionId = 'home' | 'live' | 'movie' | 'series' | 'favorites' | 'settings'

export const sections: { id: SectionId; label: string; icon: string }[] = [
  { id: 'home', label: 'Home', icon: 'home' },
  { id: 'live', label: 'Live TV', icon: 'tv' },
  { id: 'movie', label: 'Movies', icon: 'film' },
  { id: 'series', label: 'Series', icon: 'series' },
  { id: 'favorites', label: 'Favorites', icon: 'star' },
  { id: 'settings', label: 'Settings', icon: 'settings' },
]

export function sectionLabel(id: SectionId): string {
  return sections.find((s) => s.id === id)!.label
}

/**
 * A film or episode is finished at `finishedPct` (95) per cent watched or more, the rule the browse screens label
 * "Resume" by: it leaves continue watching and starts from the beginning again.
 */
export function isFinished(entry: ProgressEntry): boolean {
  return (progressPct(entry) ?? 0) >= finishedPct
}

/** Where a film or episode starts: its stored position while it can be resumed (above 0 and below 95 %). */
export function resumePosition(entry: ProgressEntry | undefined): number | undefined {
  return entry && resumablePct(progressPct(entry)) !== undefined ? entry.position : undefined
}

/** min(100, round(position / duration x 100)) of a progress entry. */
export function progressPct(entry: ProgressEntry | undefined): number | undefined {
  if (!entry || !(entry.duration > 0)) return undefined
  return Math.min(100, Math.round((entry.position / entry.duration) * 100))
}

// ---- library views ----

export interface LibraryViews {
  live: CatalogueItem[]
  movie: CatalogueItem[]
  series: CatalogueItem[]
  /**
   * The lower-cased raw names of one of the lists above (or any list of items), position by position (`namesOf`
   * below); `prepareNames` makes them ahead, before the first search.
   */
  namesOf: (list: readonly CatalogueItem[]) => readonly string[]
  /** live channels per group id */
  groupCounts: Map<string, number>
}

export function libraryViews(library?: {
  items: CatalogueItem[]
  byPart?: Record<'live' | 'movie' | 'series', CatalogueItem[]>
}): LibraryViews {
  const part = (p: 'live' | 'movie' | 'series') =>
    library?.byPart ? library.byPart[p] : (library?.items ?? []).filter((i) => i.type === p)
  const live = part('live')
  const movie = part('movie')
  const series = part('series')
  const groupCounts = new Map<string, number>()
  for (const c of live) groupCounts.set(c.categoryId, (groupCounts.get(c.categoryId) ?? 0) + 1)
  return { live, movie, series, namesOf, groupCounts }
}

// ---- search ----

// Kept per list for as long as the list lives: a part's list stays the same array while the other parts arrive.
const lowerNames = new WeakMap<readonly CatalogueItem[], string[]>()

/**
 * The lower-cased raw names of a list of items, position by position; made on first use and kept per list. A search
 * reads them by position: a lookup by id in a map of the whole library costs several times the search itself on a
 * library of 100,000 channels.
 */
export function namesOf(list: readonly CatalogueItem[]): readonly string[] {
  let out = lowerNames.get(list)
  if (!out) {
    out = list.map((i) => i.name.toLowerCase())
    lowerNames.set(list, out)
  }
  return out
}

/**
 * Makes the lower-cased names of the three lists in idle time, one list per idle period, so that the first
 * keystroke of a search does not wait for them (100,000 names take tens of milliseconds). Returns a canceller.
 */
export function prepareNames(views: Pick<LibraryViews, 'live' | 'movie' | 'series'>): () => void {
  const lists = [views.live, views.movie, views.series].filter((l) => l.length > 0 && !lowerNames.has(l))
  let cancel = () => {}
  const next = () => {
    const list = lists.shift()
    if (!list) return
    cancel = whenIdle(() => {
      namesOf(list)
      next()
    })
  }
  next()
  return () => cancel()
}

/** Runs `work` when the page is idle (requestIdleCallback, or a timer where the engine has none). */
function whenIdle(work: () => void): () => void {
  if (typeof requestIdleCallback === 'function') {
    const id = requestIdleCallback(work)
    return () => cancelIdleCallback(id)
  }
  const id = setTimeout(work, 50)
  return () => clearTimeout(id)
}

/** The search text as the filters use it: trimmed and lower-cased. */
export function searchKey(text: string): string {
  return text.trim().toLowerCase()
}

/**
 * The items of a list in the selected group whose raw name contains the search key; a search covers every group.
 * `namesOf` gives the lower-cased names of `items`, position by position (`LibraryViews.namesOf`).
 */
export function filterItems(
  items: CatalogueItem[],
  group: string,
  key: string,
  namesOf: (list: readonly CatalogueItem[]) => readonly string[],
): CatalogueItem[] {
  if (group === 'all' && key === '') return items
  const out: CatalogueItem[] = []
  if (key === '') {
    for (const i of items) if (i.categoryId === group) out.push(i)
    return out
  }
  const names = namesOf(items)
  for (let n = 0; n < items.length; n++) if (names[n].includes(key)) out.push(items[n])
  return out
}

// ---- continue watching ----

/**
 * The progress entries of the playlist in use that are not finished, newest first, at most 10; an episode's key
 * leads to its series (found by the series part of the stored name), any other key to the item of that id.
 */
export function continueWatching(
  progress: Record<string, ProgressEntry>,
  listKey: string,
  views: Pick<LibraryViews, 'movie' | 'series'>,
): ContinueEntry[] {
  const prefix = `${listKey}:`
  const open = Object.entries(progress)
    .filter(([k, e]) => k.startsWith(prefix) && e.duration > 0 && !isFinished(e))
    .sort((a, b) => b[1].updated - a[1].updated)
    .slice(0, 10)
  if (open.length === 0) return []
  const byId = new Map<string, CatalogueItem>()
  for (const i of views.movie) byId.set(i.id, i)
  for (const i of views.series) byId.set(i.id, i)
  let seriesByName: Map<string, CatalogueItem> | undefined
  return open.map(([key, e]) => {
    const rest = key.slice(prefix.length)
    let item: CatalogueItem | undefined
    if (rest.startsWith('ep')) {
      const { series, episode } = splitEpisodeName(e.name)
      if (episode !== undefined) {
        if (!seriesByName) {
          seriesByName = new Map()
          for (const s of views.series) if (!seriesByName.has(s.name)) seriesByName.set(s.name, s)
        }
        item = seriesByName.get(series)
      }
    }
    item ??= byId.get(rest)
    const out: ContinueEntry = { key, name: e.name, pct: Math.round((e.position / e.duration) * 100) }
    if (item) out.item = item
    return out
  })
}

// ---- home art ----

function distinctLogos(items: CatalogueItem[], limit: number, into: string[] = []): string[] {
  for (const i of items) {
    if (into.length >= limit) break
    if (i.logo && !into.includes(i.logo)) into.push(i.logo)
  }
  return into
}

export function homeArt(
  favoriteChannels: CatalogueItem[],
  views: Pick<LibraryViews, 'live' | 'movie' | 'series'>,
): { live: string[]; movie?: string; series?: string } {
  const live = distinctLogos(favoriteChannels, 4)
  if (live.length < 4) distinctLogos(views.live.slice(0, 400), 4, live)
  return {
    live,
    movie: views.movie.slice(0, 200).find((i) => i.logo)?.logo,
    series: views.series.slice(0, 200).find((i) => i.logo)?.logo,
  }
}

// ---- previous / next channel ----

/** The channel one step from the playing one in the list, wrapping around; nothing when it is not in the list. */
export function zapTarget(
  list: CatalogueItem[],
  playingId: string | undefined,
  step: 1 | -1,
): CatalogueItem | undefined {
  const at = list.findIndex((c) => c.id === playingId)
  if (at < 0) return undefined
  return list[(at + step + list.length) % list.length]
}

/** The list that previous/next walks: the favourites shown on Favorites, else the channels shown, else all. */
export function zapList(
  section: SectionId,
  favoriteChannelsShown: CatalogueItem[],
  channelsShown: CatalogueItem[],
  allChannels: CatalogueItem[],
): CatalogueItem[] {
  if (section === 'favorites' && favoriteChannelsShown.length > 0) return favoriteChannelsShown
  if (channelsShown.length > 0) return channelsShown
  return allChannels
}

// ---- back key ----

export type BackAction = 'close-manage' | 'close-account' | 'close-add' | 'sign-out' | 'close-detail' | 'home'

export interface BackState {
  manageOpen: boolean
  accountOpen: boolean
  /** the add-playlist screen is open over a working playlist */
  addOpen: boolean
  hasPlaylist: boolean
  settled: boolean
  detailOpen: boolean
  section: SectionId
}

/** What a back key (or Backspace outside an editing field, `backspace` true) does; nothing leaves it alone. */
export function backAction(s: BackState, backspace: boolean): BackAction | undefined {
  if (s.manageOpen) return 'close-manage'
  if (s.accountOpen) return 'close-account'
  if (s.addOpen && s.hasPlaylist) return 'close-add'
  if (!s.hasPlaylist && s.settled && !backspace) return 'sign-out'
  if (s.detailOpen) return 'close-detail'
  if (s.section !== 'home') return 'home'
  return undefined
}
