// The detail pages of one film or one series.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react'
import { titleInfo } from '../../catalogue/names'
import type { CatalogueItem, SeriesEpisode } from '../../catalogue/types'
import type { XtreamClient } from '../../catalogue/xtream'
import { attributeMatch, focusAndReveal, markers } from '../../focus'
import { cssUrl, Icon, nameArt, posterUrl, ProgressBar, Thumb } from '../../ui'
import { finishedPct, QualityChips, ratingText, resumablePct, yearOf } from './derived'
import {
  episodeProgressOf,
  type EpisodeProgress,
  posterFocusId,
  type EpisodeProgressLookup,
  type MovieDetailProps,
  type SeriesDetailProps,
} from './types'

/** Where a detail page was opened from: the item, the page's scroll and the marked control that had the focus. */
export interface DetailOrigin {
  id: string
  scrollY: number
  focusId?: string
}

/** Read as a detail page opens (before the screen under it goes away). */
export function detailOrigin(item: CatalogueItem): DetailOrigin {
  const marked = document.activeElement?.closest(`[${markers.focusId}]`)
  return { id: item.id, scrollY: window.scrollY, focusId: marked?.getAttribute(markers.focusId) ?? undefined }
}

/** As a detail page closes, once the screen under it is back: the page scrolled back to where it was and the focus on
 * the card that opened it (by Enter or a click), else on the item's poster (opened from a side pane); brought into
 * view when the screen has moved since. */
function returnFromDetail(origin: DetailOrigin): void {
  window.scrollTo?.(0, origin.scrollY)
  const card =
    (origin.focusId !== undefined ? attributeMatch(document, markers.focusId, origin.focusId) : undefined) ??
    attributeMatch(document, markers.focusId, posterFocusId(origin.id))
  if (card) focusAndReveal(card)
}

/** The frame's part: a detail page opens at the top of the page; closing it (while `from` is still set: a section
 * change forgets it) goes back to where it was opened from. A layout effect of the frame runs after those of the
 * screen drawn again under it, whose grid then holds the card (`returnTo`). */
export function useDetailReturn(detail: CatalogueItem | undefined, from: DetailOrigin | undefined): void {
  useLayoutEffect(() => {
    if (detail) window.scrollTo?.(0, 0)
    else if (from) returnFromDetail(from)
  }, [detail, from])
}

export interface DetailPageProps {
  item: CatalogueItem
  onBack: () => void
  children?: ReactNode
}

export function DetailPage({ item, onBack, children }: DetailPageProps) {
  const photo = !!item.logo
  const backdrop = item.logo
    ? { backgroundImage: cssUrl(posterUrl(item.logo, 780)) }
    : { background: nameArt(item.name).background }
  return (
    <section className="detail-page">
      <div className={photo ? 'detail-backdrop photo' : 'detail-backdrop'} style={backdrop} aria-hidden="true" />
      <button type="button" className="round back" aria-label="Back" title="Back" onClick={onBack}>
        <Icon name="back" />
      </button>
      <div className="detail-main">
        <div className="detail-poster">
          <Thumb item={item} kind="poster" label={false} />
        </div>
        <div className="detail-info">{children}</div>
      </div>
    </section>
  )
}

export function DetailHeading({ item }: { item: CatalogueItem }) {
  const info = titleInfo(item.name)
  const year = yearOf(item, info)
  return (
    <>
      <h1 className="detail-title" title={item.name !== info.title ? item.name : undefined}>
        {info.title}
        {year ? <span className="detail-year">{year}</span> : null}
      </h1>
      <QualityChips info={info} />
    </>
  )
}

function Fact({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="fact">
      <span className="fact-label">{label}</span>
      <span className="fact-value">{value}</span>
    </div>
  )
}

function FavoriteButton({ fav, onClick }: { fav: boolean; onClick: () => void }) {
  return (
    <button type="button" className={fav ? 'btn ghost on' : 'btn ghost'} aria-pressed={fav} onClick={onClick}>
      <Icon name="star" fill={fav} /> {fav ? 'Favorited' : 'Favorite'}
    </button>
  )
}

export function MovieDetail({ movie, pct, fav, onBack, onPlay, onToggleFav, warmUp }: MovieDetailProps) {
  const playRef = useRef<HTMLButtonElement | null>(null)
  const url = movie.url
  useEffect(() => {
    if (url && warmUp) warmUp(url)
    // Only when the film's address changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [url])
  useEffect(() => playRef.current?.focus(), [])
  const rating = ratingText(movie)
  const watched = typeof pct === 'number' ? pct : 0
  return (
    <DetailPage item={movie} onBack={onBack}>
      <p className="eyebrow">Movie</p>
      <DetailHeading item={movie} />
      {rating ? (
        <div className="facts">
          <Fact label="Rating" value={`★ ${rating}`} />
        </div>
      ) : null}
      {watched > 0 ? <ProgressBar pct={watched} /> : null}
      <div className="detail-actions">
        <button type="button" className="btn primary" ref={playRef} onClick={() => onPlay(movie)}>
          <Icon name="play" fill /> {resumablePct(pct) !== undefined ? 'Resume' : 'Play'}
        </button>
        <FavoriteButton fav={fav} onClick={() => onToggleFav(movie.id)} />
      </div>
    </DetailPage>
  )
}

/** The episode the series' play button starts, and its label. */
export interface SeriesPlayChoice {
  episode?: SeriesEpisode
  label: string
}

function episodeCode(e: SeriesEpisode): string {
  return `S${e.season} E${e.episode}`
}

/**
 * The last watched episode (the most recently updated progress) is resumed below 95 %; watched to 95 % or more,
 * the one after it is played; after the last episode, or with nothing watched, the first.
 */
export function seriesPlayChoice(
  episodes: readonly SeriesEpisode[],
  progress: EpisodeProgressLookup | undefined,
): SeriesPlayChoice {
  if (episodes.length === 0) return { label: 'Play' }
  let last = -1
  let lastProgress: EpisodeProgress | undefined
  episodes.forEach((e, i) => {
    const p = episodeProgressOf(progress, e)
    if (p && (!lastProgress || p.updated > lastProgress.updated)) {
      last = i
      lastProgress = p
    }
  })
  if (last >= 0 && lastProgress) {
    if (lastProgress.pct < finishedPct)
      return { episode: episodes[last], label: `Resume ${episodeCode(episodes[last])}` }
    const next = episodes[last + 1]
    if (next) return { episode: next, label: `Play ${episodeCode(next)}` }
  }
  return { episode: episodes[0], label: 'Play' }
}

interface EpisodeResult {
  client: XtreamClient
  seriesId: number | undefined
  episodes?: SeriesEpisode[]
  error?: string
}

export function SeriesDetail({
  series,
  xtream,
  fav,
  onBack,
  onPlay,
  onToggleFav,
  episodeProgress,
  warmUp,
}: SeriesDetailProps) {
  const playRef = useRef<HTMLButtonElement | null>(null)
  const [result, setResult] = useState<EpisodeResult | undefined>(undefined)
  const [pickedSeason, setPickedSeason] = useState<number | undefined>(undefined)
  const [choiceId, setChoiceId] = useState<string | undefined>(undefined)
  const seriesId = series.seriesId

  useEffect(() => {
    if (!xtream) return
    let current = true
    xtream.episodes(seriesId ?? '').then(
      (episodes) => {
        if (!current) return
        setResult({ client: xtream, seriesId, episodes })
        requestAnimationFrame(() => {
          const active = document.activeElement
          if (!active || active === document.body || active.closest('.back')) playRef.current?.focus()
        })
      },
      (e: unknown) => {
        if (!current) return
        const message = e instanceof Error && e.message ? e.message : 'Could not load the episodes.'
        setResult({ client: xtream, seriesId, error: message })
      },
    )
    return () => {
      current = false
    }
  }, [xtream, seriesId])

  // A result for another series or client is not shown.
  const own = result && result.client === xtream && result.seriesId === seriesId ? result : undefined
  const episodes = own?.episodes
  const error = xtream ? own?.error : 'Series need an Xtream Codes login.'
  const loading = !!xtream && !own
  const list = episodes ?? []
  const seasons: number[] = []
  for (const e of list) if (!seasons.includes(e.season)) seasons.push(e.season)
  const choice = seriesPlayChoice(list, episodeProgress)
  const chosen = choice.episode
  if (chosen?.id !== choiceId) {
    // The chosen episode changed: its season becomes the shown one.
    setChoiceId(chosen?.id)
    setPickedSeason(undefined)
  }
  const shownSeason = pickedSeason ?? chosen?.season ?? list[0]?.season
  const chosenUrl = chosen?.url
  useEffect(() => {
    if (chosenUrl && warmUp) warmUp(chosenUrl)
    // Only when the chosen episode's address changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chosenUrl])

  const shown = list.filter((e) => e.season === shownSeason)
  return (
    <DetailPage item={series} onBack={onBack}>
      <p className="eyebrow">Series</p>
      <DetailHeading item={series} />
      <div className="facts">
        <Fact label="Seasons" value={seasons.length > 0 ? seasons.length : '—'} />
        <Fact label="Episodes" value={episodes ? episodes.length : '—'} />
      </div>
      {series.plot ? <p className="plot">{series.plot}</p> : null}
      <div className="detail-actions">
        <button
          type="button"
          className="btn primary"
          ref={playRef}
          disabled={!chosen}
          onClick={() => chosen && onPlay(chosen, series)}
        >
          <Icon name="play" fill /> {choice.label}
        </button>
        <FavoriteButton fav={fav} onClick={() => onToggleFav(series.id)} />
      </div>
      {error ? <p className="error">{error}</p> : loading ? <p className="muted">Loading episodes…</p> : null}
      {seasons.length > 0 ? (
        <div role="tablist" className="pills" aria-label="Seasons">
          {seasons.map((s) => (
            <button
              type="button"
              role="tab"
              key={s}
              className={s === shownSeason ? 'pill active' : 'pill'}
              aria-selected={s === shownSeason}
              onClick={() => setPickedSeason(s)}
            >
              {`Season ${s}`}
            </button>
          ))}
        </div>
      ) : null}
      {shown.length > 0 ? (
        <ul className="episodes">
          {shown.map((e) => {
            const p = episodeProgressOf(episodeProgress, e)
            return (
              <li key={e.id}>
                <button
                  type="button"
                  className="episode glass"
                  data-focus-id={`ep:${e.id}`}
                  onClick={() => onPlay(e, series)}
                >
                  <span className="ep-num">{`E${e.episode}`}</span>
                  <span className="ep-title">{e.title}</span>
                  {p ? <ProgressBar pct={p.pct} /> : <span className="ep-progress" />}
                  <Icon name="play" fill />
                </button>
              </li>
            )
          })}
        </ul>
      ) : null}
    </DetailPage>
  )
}
