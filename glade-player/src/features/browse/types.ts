// The inputs the frame hands to the browse screens.
import type { XtreamClient } from '../../catalogue/xtream'
import type { CatalogueCategory, CatalogueItem, GuideProgramme, SeriesEpisode } from '../../catalogue/types'

/** Ids of the user's favourites: a set or a list. */
export type IdSet = ReadonlySet<string> | readonly string[]

/** Per cent watched of an item id: a map, a record or a function; nothing when there is no progress. */
export type PctLookup =
  | ReadonlyMap<string, number | undefined>
  | Readonly<Record<string, number | undefined>>
  | ((id: string) => number | undefined)

/** Number of channels per group id. */
export type CountLookup = ReadonlyMap<string, number> | Readonly<Record<string, number>>

/** The guide: a channel's `epgId` to its programmes, sorted by start time. */
export type GuideLookup = ReadonlyMap<string, GuideProgramme[]>

/** Progress of one episode: whole per cent watched and the time it was last updated. */
export interface EpisodeProgress {
  pct: number
  updated: number
}

export type EpisodeProgressLookup =
  | ((episode: SeriesEpisode) => EpisodeProgress | undefined)
  | ReadonlyMap<string, EpisodeProgress>
  | Readonly<Record<string, EpisodeProgress | undefined>>

/** One continue-watching entry (built by the frame: at most 10, newest first, each below 95 %). */
export interface ContinueEntry {
  /** The progress key. */
  key: string
  /** The name stored with the progress. */
  name: string
  /** Whole per cent watched. */
  pct: number
  /** The film or series it belongs to, when found. */
  item?: CatalogueItem
}

export type BrowseSection = 'live' | 'movie' | 'series'

export interface LiveTvProps {
  /** The channels to list, already filtered. */
  channels: readonly CatalogueItem[]
  /** The live groups. */
  categories: readonly CatalogueCategory[]
  /** The selected group id or "all". */
  category: string
  onCategory: (id: string) => void
  /** Group id to number of channels. */
  groupCounts?: CountLookup
  totalChannels?: number
  epg: GuideLookup
  favorites: IdSet
  selectedId?: string | null
  /** A search text is present. */
  searching?: boolean
  /** The Xtream Codes client of the playlist, when it is one. */
  xtream?: XtreamClient | null
  /** The playlist's guide address, when any. */
  guideUrl?: string | null
  onSelect: (channel: CatalogueItem) => void
  onPlay: (channel: CatalogueItem) => void
  onCatchup: (channel: CatalogueItem, programme: GuideProgramme) => void
  onToggleFav: (id: string) => void
  onOpenSettings: () => void
  showGroups?: boolean
}

export interface CatalogueViewProps {
  kind: 'movie' | 'series'
  categories: readonly CatalogueCategory[]
  category: string
  onCategory: (id: string) => void
  /** The items to show, already filtered. */
  items: readonly CatalogueItem[]
  favorites: IdSet
  progress?: PctLookup
  onToggleFav: (id: string) => void
  /** Opens the item's detail page. */
  onOpen: (item: CatalogueItem) => void
  onPlayMovie: (movie: CatalogueItem) => void
  /** The item whose detail page just closed: the screen starts with it selected, its card drawn. */
  returnTo?: string
}

export interface PosterGridProps {
  items: readonly CatalogueItem[]
  favorites: IdSet
  progress?: PctLookup
  onOpen: (item: CatalogueItem) => void
  onToggleFav: (id: string) => void
  selectedId?: string | null
  /** The item whose detail page just closed: the grid starts with its card drawn. */
  returnTo?: string
}

export interface MovieDetailProps {
  movie: CatalogueItem
  /** Progress per cent, or nothing. */
  pct?: number | null
  fav: boolean
  onBack: () => void
  onPlay: (movie: CatalogueItem) => void
  onToggleFav: (id: string) => void
  /** Warms the film's file (the playback engine's `warmUp`); features do not import each other. */
  warmUp?: (url: string) => void
}

export interface SeriesDetailProps {
  series: CatalogueItem
  xtream?: XtreamClient | null
  fav: boolean
  onBack: () => void
  onPlay: (episode: SeriesEpisode, series: CatalogueItem) => void
  onToggleFav: (id: string) => void
  /** Progress of an episode (by the episode, or a map or record keyed by episode id). */
  episodeProgress?: EpisodeProgressLookup
  /** Warms an episode's file (the playback engine's `warmUp`). */
  warmUp?: (url: string) => void
}

export interface HomeProps {
  counts: { live: number; movie: number; series: number }
  /** Up to four channel logos; one picture each for films and series. */
  art: { live: readonly string[]; movie?: string | null; series?: string | null }
  /** Per cent of a part still loading, -1 when it failed, nothing when done. */
  loading: { movie?: number | null; series?: number | null }
  continueWatching: readonly ContinueEntry[]
  favoriteChannels: readonly CatalogueItem[]
  newMovies: readonly CatalogueItem[]
  newSeries: readonly CatalogueItem[]
  onOpenSection: (section: BrowseSection) => void
  onPlayChannel: (channel: CatalogueItem) => void
  onOpenItem: (item: CatalogueItem) => void
  /** Per cent watched of a film or series, for the shelves' posters. */
  progress?: PctLookup
}

export interface FavoritesScreenProps {
  /** The favourite channels that match the search. */
  channels: readonly CatalogueItem[]
  /** The favourite films, then series, that match the search. */
  items: readonly CatalogueItem[]
  epg: GuideLookup
  favorites: IdSet
  progress?: PctLookup
  selectedId?: string | null
  searching?: boolean
  xtream?: XtreamClient | null
  guideUrl?: string | null
  onSelect: (channel: CatalogueItem) => void
  onPlay: (channel: CatalogueItem) => void
  onCatchup: (channel: CatalogueItem, programme: GuideProgramme) => void
  onToggleFav: (id: string) => void
  onOpenSettings: () => void
  /** Opens a film's or series' detail page. */
  onOpen: (item: CatalogueItem) => void
  /** The item whose detail page just closed: the grid starts with its card drawn. */
  returnTo?: string
}

/** The focus mark of an item's poster card (the focus comes back to it by this name). */
export function posterFocusId(id: string): string {
  return `it:${id}`
}

export function hasId(set: IdSet, id: string): boolean {
  return Array.isArray(set) ? set.includes(id) : (set as ReadonlySet<string>).has(id)
}

export function pctOf(lookup: PctLookup | undefined, id: string): number | undefined {
  if (!lookup) return undefined
  if (typeof lookup === 'function') return lookup(id) ?? undefined
  if (lookup instanceof Map) return lookup.get(id) ?? undefined
  return (lookup as Readonly<Record<string, number | undefined>>)[id] ?? undefined
}

export function countOf(lookup: CountLookup | undefined, id: string): number | undefined {
  if (!lookup) return undefined
  if (lookup instanceof Map) return lookup.get(id)
  const v = (lookup as Readonly<Record<string, number>>)[id]
  return typeof v === 'number' ? v : undefined
}

export function episodeProgressOf(
  lookup: EpisodeProgressLookup | undefined,
  episode: SeriesEpisode,
): EpisodeProgress | undefined {
  if (!lookup) return undefined
  if (typeof lookup === 'function') return lookup(episode) ?? undefined
  if (lookup instanceof Map) return lookup.get(episode.id)
  return (lookup as Readonly<Record<string, EpisodeProgress | undefined>>)[episode.id] ?? undefined
}
