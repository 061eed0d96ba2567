// Small values the browse screens share: counts and times of day in the user's locale, programme progress, the
// time left, ratings, years, quality chips and a clock.
import { useEffect, useState } from 'react'
import type { CatalogueItem, GuideProgramme } from '../../catalogue/types'
import type { TitleInfo } from '../../catalogue/names'

/** Watched to this per cent or more, a film or episode counts as finished: it is not resumed. */
export const finishedPct = 95

/** The per cent to resume from: only above 0 and below 95 (a film watched into its credits starts over). */
export function resumablePct(pct: number | null | undefined): number | undefined {
  return typeof pct === 'number' && pct > 0 && pct < finishedPct ? pct : undefined
}

// Made once: `toLocaleString` and `toLocaleTimeString` set up a new formatter on every call, and a channel list
// or guide formats hundreds of values per render.
let countFormat: Intl.NumberFormat | undefined
let clockFormat: Intl.DateTimeFormat | undefined

/** A count in the user's locale number format. */
export function formatCount(n: number): string {
  return (countFormat ??= new Intl.NumberFormat()).format(n)
}

/** The local time of day with a two-digit hour and minute. */
export function formatClock(time: number | Date): string {
  return (clockFormat ??= new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' })).format(time)
}

/** How far a programme has run at `now`, in whole per cent, 0 to 100. */
export function programmePct(programme: Pick<GuideProgramme, 'start' | 'stop'>, now: number): number {
  const span = programme.stop - programme.start
  if (!(span > 0)) return now >= programme.stop ? 100 : 0
  const pct = Math.round(((now - programme.start) / span) * 100)
  return Math.min(100, Math.max(0, pct))
}

/** "42 min left" up to three hours, "3 h left" above. */
export function timeLeft(ms: number): string {
  const m = Math.max(1, Math.ceil(ms / 60_000))
  return m <= 180 ? `${m} min left` : `${Math.round(m / 60)} h left`
}

/** A film's rating with one decimal, or nothing (no rating, a rating of 0, or not a film). */
export function ratingText(item: Pick<CatalogueItem, 'type' | 'rating'>): string | undefined {
  if (item.type !== 'movie' || item.rating === undefined || item.rating === null) return undefined
  const text = String(item.rating).trim()
  if (text === '') return undefined
  const n = Number(text)
  return Number.isFinite(n) && n > 0 ? n.toFixed(1) : undefined
}

/** A film's own year, else the year the name carries. */
export function yearOf(item: Pick<CatalogueItem, 'year'>, info?: Pick<TitleInfo, 'year'>): string | undefined {
  const own = item.year
  if (own !== undefined && own !== null && String(own).trim() !== '') return String(own).trim()
  return info?.year || undefined
}

/** n in the locale format, then the singular word for 1 and the plural word otherwise. */
export function countText(n: number, one: string, many: string): string {
  return `${formatCount(n)} ${n === 1 ? one : many}`
}

const uhd = new Set(['4K', '8K', 'UHD'])

/** The tag and quality chips of a name, or nothing when it has neither. */
export function QualityChips({ info }: { info: Pick<TitleInfo, 'tag' | 'quality'> }) {
  if (!info.tag && !info.quality) return null
  return (
    <span className="chips">
      {info.tag ? <span className="chip">{info.tag}</span> : null}
      {info.quality ? (
        <span className={uhd.has(info.quality.toUpperCase()) ? 'chip q uhd' : 'chip q'}>{info.quality}</span>
      ) : null}
    </span>
  )
}

/** The current time, refreshed every `interval` milliseconds. */
export function useNow(interval = 30_000): number {
  const [now, setNow] = useState(() => Date.now())
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), interval)
    return () => clearInterval(timer)
  }, [interval])
  return now
}

/** The top bar's clock. */
export function TopbarClock() {
  const now = useNow()
  return <span className="tb-clock">{formatClock(now)}</span>
}
