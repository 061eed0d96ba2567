// The Xtream Codes panel client: login, the three catalogue parts, series episodes and stream addresses.

import { readBodyText } from './bodyText'
import {
  catalogueParts,
  type CatalogueCategory,
  type CatalogueItem,
  type CatalogueLibrary,
  type CataloguePart,
  type Fetcher,
  type OnBytes,
  type PlaylistSource,
  type SeriesEpisode,
} from './types'

/** application/x-www-form-urlencoded form of one query value (a space as "+"). */
export function formValue(value: string): string {
  return new URLSearchParams([['', value]]).toString().slice(1)
}

/** The integer when the value reads as one greater than zero. */
export function positiveInt(value: unknown): number | undefined {
  if (value === null || value === undefined || typeof value === 'boolean') return undefined
  const text = String(value).trim()
  if (text === '') return undefined
  const n = Number(text)
  return Number.isInteger(n) && n > 0 ? n : undefined
}

function text(value: unknown): string | undefined {
  if (value === null || value === undefined) return undefined
  const s = String(value)
  return s === '' ? undefined : s
}

function numberOrNothing(value: unknown): number | undefined {
  if (value === null || value === undefined || value === '') return undefined
  const n = Number(value)
  return Number.isFinite(n) && n !== 0 ? n : undefined
}

export const partActions: Record<CataloguePart, [string, string]> = {
  live: ['get_live_categories', 'get_live_streams'],
  movie: ['get_vod_categories', 'get_vod_streams'],
  series: ['get_series_categories', 'get_series'],
}

type Json = Record<string, unknown>

export interface LoginResult {
  expires?: Date
  maxConnections?: number
}

export class XtreamClient {
  creds: PlaylistSource
  fetcher: Fetcher
  prefer: string
  base: string
  timezone: string | undefined
  maxConnections: number | undefined
  liveExt: string

  constructor(source: PlaylistSource, fetcher: Fetcher, prefer = 'm3u8') {
    this.creds = source
    this.fetcher = fetcher
    this.prefer = prefer
    this.liveExt = prefer
    let server = (source.server ?? '').replace(/\/+$/, '')
    // An address typed with an upper-case scheme ("HTTP://") keeps its scheme, written in lower case.
    const scheme = /^(https?):\/\//i.exec(server)
    if (scheme) server = scheme[1].toLowerCase() + server.slice(scheme[1].length)
    else server = 'http://' + server
    this.base = server
  }

  private get user(): string {
    return this.creds.username ?? ''
  }

  private get password(): string {
    return this.creds.password ?? ''
  }

  async api(action?: string, extra?: string, onBytes?: OnBytes): Promise<unknown> {
    let url = `${this.base}/player_api.php?username=${formValue(this.user)}&password=${formValue(this.password)}`
    if (action) url += `&action=${formValue(action)}`
    if (extra) url += extra
    const res = await this.fetcher(url)
    if (!res.ok) throw new Error(`Server answered ${res.status}`)
    if (onBytes) {
      const parts: string[] = []
      if (await readBodyText(res.body, (text) => parts.push(text), onBytes)) return JSON.parse(parts.join(''))
    }
    return JSON.parse(await res.text())
  }

  async login(): Promise<LoginResult> {
    const answer = (await this.api()) as Json | null
    const user = answer && typeof answer === 'object' ? (answer.user_info as Json | undefined) : undefined
    if (!user || typeof user !== 'object' || Number(user.auth) !== 1) throw new Error('Wrong username or password.')
    if (user.status !== undefined && user.status !== 'Active') throw new Error(`Account is ${String(user.status)}.`)
    const server = answer!.server_info as Json | undefined
    const tz = server && typeof server === 'object' ? server.timezone : undefined
    this.timezone = typeof tz === 'string' && tz !== '' ? tz : undefined
    const allowed = Array.isArray(user.allowed_output_formats) ? user.allowed_output_formats.map(String) : []
    const usable = (f: string) => allowed.length === 0 || allowed.includes(f)
    const other = this.prefer === 'ts' ? 'm3u8' : 'ts'
    this.liveExt = usable(this.prefer) || !usable(other) ? this.prefer : other
    this.maxConnections = numberOrNothing(user.max_connections)
    const out: LoginResult = {}
    const exp = numberOrNothing(user.exp_date)
    if (exp !== undefined) out.expires = new Date(exp * 1000)
    if (this.maxConnections !== undefined) out.maxConnections = this.maxConnections
    return out
  }

  path(kind: string, id: string | number, ext: string): string {
    return `${this.base}/${kind}/${encodeURIComponent(this.user)}/${encodeURIComponent(this.password)}/${id}.${ext}`
  }

  epgUrl(): string {
    return `${this.base}/xmltv.php?username=${formValue(this.user)}&password=${formValue(this.password)}`
  }

  channels(list: unknown): CatalogueItem[] {
    return asList(list).map((s) => {
      const item: CatalogueItem = {
        id: `l${s.stream_id}`,
        type: 'live',
        name: String(s.name ?? ''),
        categoryId: `live:${s.category_id}`,
        url: this.path('live', s.stream_id as string, this.liveExt),
        streamId: Number(s.stream_id),
      }
      const logo = text(s.stream_icon)
      if (logo) item.logo = logo
      const epg = text(s.epg_channel_id)
      if (epg) item.epgId = epg
      if (Number(s.tv_archive) === 1 && s.tv_archive !== '' && s.tv_archive !== null) {
        item.catchupDays = numberOrNothing(s.tv_archive_duration) ?? 1
      }
      return item
    })
  }

  movies(list: unknown): CatalogueItem[] {
    return asList(list).map((s) => {
      const item: CatalogueItem = {
        id: `m${s.stream_id}`,
        type: 'movie',
        name: String(s.name ?? ''),
        categoryId: `movie:${s.category_id}`,
        url: this.path('movie', s.stream_id as string, text(s.container_extension) ?? 'mp4'),
      }
      const logo = text(s.stream_icon)
      if (logo) item.logo = logo
      if (s.year !== undefined && s.year !== null && s.year !== '') item.year = s.year as string | number
      if (s.rating !== undefined && s.rating !== null && s.rating !== '' && s.rating !== 0)
        item.rating = String(s.rating)
      const tmdb = positiveInt(s.tmdb) ?? positiveInt(s.tmdb_id)
      if (tmdb !== undefined) item.tmdb = tmdb
      return item
    })
  }

  shows(list: unknown): CatalogueItem[] {
    return asList(list).map((s) => {
      const item: CatalogueItem = {
        id: `s${s.series_id}`,
        type: 'series',
        name: String(s.name ?? ''),
        categoryId: `series:${s.category_id}`,
        seriesId: Number(s.series_id),
      }
      const logo = text(s.cover)
      if (logo) item.logo = logo
      const plot = text(s.plot)
      if (plot) item.plot = plot
      return item
    })
  }

  async loadPart(
    part: CataloguePart,
    onBytes?: OnBytes,
  ): Promise<{ categories: CatalogueCategory[]; items: CatalogueItem[] }> {
    const [catAction, streamAction] = partActions[part]
    const [cats, streams] = await Promise.all([this.api(catAction), this.api(streamAction, undefined, onBytes)])
    const categories: CatalogueCategory[] = asList(cats).map((c) => ({
      id: `${part}:${c.category_id}`,
      name: String(c.category_name ?? ''),
      type: part,
    }))
    const items =
      part === 'live' ? this.channels(streams) : part === 'movie' ? this.movies(streams) : this.shows(streams)
    return { categories, items }
  }

  async loadLibrary(): Promise<CatalogueLibrary> {
    const parts = await Promise.all(catalogueParts.map((p) => this.loadPart(p)))
    return {
      categories: parts.flatMap((p) => p.categories),
      items: parts.flatMap((p) => p.items),
      epgUrl: this.epgUrl(),
    }
  }

  async episodes(seriesId: number | string): Promise<SeriesEpisode[]> {
    const answer = (await this.api('get_series_info', `&series_id=${seriesId}`)) as Json | null
    const seasons = answer && typeof answer === 'object' ? answer.episodes : undefined
    if (!seasons || typeof seasons !== 'object') return []
    // Most panels key the seasons by number; many send a list of season lists instead, whose entries carry
    // their season themselves (the list position, counted from 1, stands in when an entry has none).
    const groups: [number | undefined, Json[]][] = Array.isArray(seasons)
      ? seasons.map((list, i): [number | undefined, Json[]] => [
          i + 1,
          Array.isArray(list) ? asList(list) : asList([list]),
        ])
      : Object.entries(seasons as Json).map(([season, list]): [number | undefined, Json[]] => [
          Number(season),
          asList(list),
        ])
    const listed = Array.isArray(seasons)
    const out: SeriesEpisode[] = []
    for (const [key, list] of groups) {
      for (const e of list) {
        const own = Number(e.season)
        const season =
          listed && e.season !== undefined && e.season !== null && e.season !== '' && Number.isFinite(own)
            ? own
            : Number(key)
        const id = String(e.id)
        const ep: SeriesEpisode = {
          id,
          season,
          episode: Number(e.episode_num),
          title: String(e.title ?? ''),
          url: this.path('series', id, text(e.container_extension) ?? 'mp4'),
        }
        const info = e.info as Json | undefined
        const tmdb = info && typeof info === 'object' ? positiveInt(info.tmdb_id) : undefined
        if (tmdb !== undefined) ep.tmdb = tmdb
        out.push(ep)
      }
    }
    return out.sort((a, b) => a.season - b.season || a.episode - b.episode)
  }

  /** Address of a recorded programme; fails when the server's time zone is unknown to the platform. */
  catchupUrl(streamId: number | string, start: number | Date, stop: number | Date): string {
    const from = +start
    const minutes = Math.max(1, Math.round((+stop - from) / 60_000))
    const parts = new Intl.DateTimeFormat('en-GB', {
      timeZone: this.timezone ?? 'UTC',
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      hourCycle: 'h23',
    }).formatToParts(new Date(from))
    const get = (type: string) => parts.find((p) => p.type === type)?.value ?? ''
    const when = `${get('year').padStart(4, '0')}-${get('month')}-${get('day')}:${get('hour')}-${get('minute')}`
    return (
      `${this.base}/timeshift/${encodeURIComponent(this.user)}/${encodeURIComponent(this.password)}/` +
      `${minutes}/${when}/${streamId}.${this.liveExt}`
    )
  }
}

function asList(value: unknown): Json[] {
  if (Array.isArray(value)) return value.filter((v) => v && typeof v === 'object') as Json[]
  return []
}
