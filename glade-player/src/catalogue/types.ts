// The catalogue types every screen uses: sources, categories, items, episodes and guide programmes.

export type SourceKind = 'xtream' | 'm3u' | 'm3u-file'
export type CataloguePart = 'live' | 'movie' | 'series'

export const catalogueParts: CataloguePart[] = ['live', 'movie', 'series']

export interface PlaylistSource {
  id: string
  name: string
  kind: SourceKind
  server?: string
  username?: string
  password?: string
  url?: string
  text?: string
  epgUrl?: string
}

export interface CatalogueCategory {
  id: string
  name: string
  type: CataloguePart
}

export interface CatalogueItem {
  id: string
  type: CataloguePart
  name: string
  logo?: string
  categoryId: string
  url?: string
  epgId?: string
  catchupDays?: number
  streamId?: number
  year?: string | number
  rating?: string
  tmdb?: number
  seriesId?: number
  plot?: string
}

export interface SeriesEpisode {
  id: string
  season: number
  episode: number
  title: string
  url: string
  tmdb?: number
}

export interface GuideProgramme {
  channel: string
  start: number
  stop: number
  title: string
  desc?: string
}

export type GuideMap = Map<string, GuideProgramme[]>

export interface CatalogueLibrary {
  categories: CatalogueCategory[]
  items: CatalogueItem[]
  epgUrl?: string
}

/** The fetch operation handed to the parsers and the panel client; it reaches the provider through the helper. */
export type Fetcher = (url: string) => Promise<Response>

/** Bytes received so far. */
export type OnBytes = (bytes: number) => void
