// Online subtitles: SRT text, the search query for a title, the languages offered, and codec names for the menu.
import { titleInfo } from '../../catalogue/names'
import type { Cue } from './engine/subtitleText'
import { languageName } from './engine/tracks'

function srtTime(t: string): number {
  const m = /^\s*(?:(\d+):)?(\d{1,2}):(\d{1,2})[.,](\d{1,3})\s*$/.exec(t)
  if (!m) return NaN
  const ms = Number(m[4].padEnd(3, '0'))
  return Number(m[1] ?? 0) * 3600 + Number(m[2]) * 60 + Number(m[3]) + ms / 1000
}

export function parseSrt(text: string): Cue[] {
  const clean = text.replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n')
  const blocks = clean.split(/\n[ \t]*\n/)
  const cues: Cue[] = []
  for (const block of blocks) {
    const lines = block.split('\n')
    const at = lines.findIndex((l) => l.includes('-->'))
    if (at < 0) continue
    const [before, after] = lines[at].split('-->')
    const start = srtTime(before)
    const end = srtTime((after ?? '').trim().split(/\s+/)[0] ?? '')
    const body = lines
      .slice(at + 1)
      .join('\n')
      .replace(/\{\\[^}]*\}/g, '')
      .replace(/<(?!\/?[ibu]>)[^>]*>/gi, '')
      .trim()
    if (Number.isNaN(start) || Number.isNaN(end) || !(end > start) || !body) continue
    cues.push({ start, end, text: body })
  }
  return cues
}

export interface SubtitleQuery {
  query: string
  season?: number
  episode?: number
  year?: number
}

function queryText(title: string): string {
  const cleaned = titleInfo(title).title
  const q = cleaned
    .replace(/\s*(\[[^\]]*\]|\([^)]*\))\s*/g, ' ')
    .replace(/\s+/g, ' ')
    .trim()
  return q || cleaned
}

export function subtitleQuery(title: string): SubtitleQuery {
  const t = title.trim()
  const m = /^(.*) · S(\d+) E(\d+)$/.exec(t)
  if (m) return { query: queryText(m[1]), season: Number(m[2]), episode: Number(m[3]) }
  const info = titleInfo(t)
  const out: SubtitleQuery = { query: queryText(t) }
  if (info.year) out.year = Number(info.year)
  return out
}

export const onlineLanguages: [string, string[]][] = [
  ['en', ['en']],
  ['fr', ['fr']],
  ['es', ['es']],
  ['pt', ['pt-pt', 'pt-br']],
  ['de', ['de']],
  ['it', ['it']],
  ['nl', ['nl']],
  ['ar', ['ar']],
  ['tr', ['tr']],
  ['pl', ['pl']],
  ['ru', ['ru']],
  ['zh', ['zh-cn', 'zh-tw']],
]

export interface OnlineLanguage {
  lang: string
  codes: string[]
  label: string
}

export function subtitleLanguages(
  last: string,
  preferred: readonly string[] = navigator.languages ?? [],
): OnlineLanguage[] {
  const table = new Map(onlineLanguages)
  const order = [last, ...preferred.map((l) => l.slice(0, 2).toLowerCase()), ...onlineLanguages.map(([l]) => l)]
  const out: OnlineLanguage[] = []
  const seen = new Set<string>()
  for (const lang of order) {
    if (!lang || seen.has(lang) || !table.has(lang)) continue
    seen.add(lang)
    out.push({ lang, codes: table.get(lang)!, label: languageName(lang) ?? lang })
  }
  return out
}

export function codecNames(codecs: string): string {
  return codecs
    .split(',')
    .map((c) => c.trim())
    .filter(Boolean)
    .map((c) => {
      if (c.startsWith('avc')) return 'H.264'
      if (c.startsWith('hvc') || c.startsWith('hev')) return 'HEVC (H.265)'
      if (c.startsWith('mp4a')) return 'AAC'
      if (c.startsWith('ac-3')) return 'Dolby Digital'
      if (c.startsWith('ec-3')) return 'Dolby Digital Plus'
      if (c === 'flac') return 'FLAC'
      return c
    })
    .join(' · ')
}

export interface SubtitleHit {
  id: string | number
  name: string
  downloads: number
  hearingImpaired: boolean
  machine: boolean
  lang: string
}

/** What the player needs of the account client for online subtitles. */
export interface OnlineBinder {
  query: SubtitleQuery & { tmdb?: number }
  find(codes: string[]): Promise<SubtitleHit[]>
  text(id: SubtitleHit['id']): Promise<string>
}

/** The account client's part that the binder uses (its subtitle search and download). */
export interface SubtitleClient {
  findSubtitles(query: SubtitleQuery & { tmdb?: number }, languages: string[]): Promise<unknown[]>
  subtitleText(id: SubtitleHit['id']): Promise<string>
}

export function onlineSubtitles(client: SubtitleClient, rawTitle: string, tmdb?: number): OnlineBinder {
  const query: SubtitleQuery & { tmdb?: number } = subtitleQuery(rawTitle)
  if (tmdb !== undefined) query.tmdb = tmdb
  return {
    query,
    find: async (codes) => (await client.findSubtitles(query, codes)) as SubtitleHit[],
    text: (id) => client.subtitleText(id),
  }
}
