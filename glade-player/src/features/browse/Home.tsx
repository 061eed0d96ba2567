// The home screen: section tiles, the clock, continue watching, favourite channels and the newest films and series.
import type { MouseEvent, ReactNode, RefObject } from 'react'
import { channelName, titleInfo } from '../../catalogue/names'
import type { CatalogueItem } from '../../catalogue/types'
import { cssUrl, Icon, posterUrl, ProgressBar, Thumb, useShelfScroll } from '../../ui'
import { PosterCard } from './Catalogue'
import { countText, formatClock, useNow } from './derived'
import { pctOf, type BrowseSection, type ContinueEntry, type HomeProps } from './types'

export type ShelfKind = 'resume' | 'chip' | 'poster'

const keepFocus = (e: MouseEvent) => e.preventDefault()

export function Shelf({ kind, label, children }: { kind: ShelfKind; label?: string; children?: ReactNode }) {
  const { ref, canPrev, canNext, scroll } = useShelfScroll()
  return (
    <div
      className={`hm-shelf hm-shelf-${kind}`}
      data-more={canNext ? 'true' : undefined}
      data-less={canPrev ? 'true' : undefined}
    >
      <div className="hm-scroll" ref={ref as unknown as RefObject<HTMLDivElement>} aria-label={label}>
        {children}
      </div>
      <button
        type="button"
        className="round hm-arrow prev"
        aria-label="Scroll left"
        tabIndex={-1}
        data-nav-skip=""
        data-show={canPrev ? 'true' : undefined}
        onMouseDown={keepFocus}
        onClick={() => scroll(-1)}
      >
        <Icon name="back" />
      </button>
      <button
        type="button"
        className="round hm-arrow next"
        aria-label="Scroll right"
        tabIndex={-1}
        data-nav-skip=""
        data-show={canNext ? 'true' : undefined}
        onMouseDown={keepFocus}
        onClick={() => scroll(1)}
      >
        <Icon name="next" />
      </button>
    </div>
  )
}

export function ShelfHead({ title, onMore }: { title: string; onMore?: () => void }) {
  return (
    <div className="hm-head">
      <h2 className="hm-title">{title}</h2>
      {onMore ? (
        <button type="button" className="hm-more" onClick={onMore}>
          See all <Icon name="next" size={16} />
        </button>
      ) : null}
    </div>
  )
}

const episodeNameRe = /^([\s\S]*) · S(\d+) E(\d+)$/

/** A stored name "Series · S1 E3" split into the series name and "S1 E3"; other names stay whole. */
export function splitEpisodeName(name: string): { series: string; episode?: string } {
  const m = episodeNameRe.exec(name)
  return m ? { series: m[1], episode: `S${m[2]} E${m[3]}` } : { series: name }
}

export function ResumeCard({ entry, onOpen }: { entry: ContinueEntry; onOpen: (entry: ContinueEntry) => void }) {
  const { series, episode } = splitEpisodeName(entry.name)
  const title = titleInfo(series).title
  let label = title
  if (episode) label += `, ${episode}`
  label += `, ${entry.pct}% watched`
  const tooltip = !entry.item ? 'Open the series to resume this episode' : entry.name !== title ? entry.name : undefined
  return (
    <button
      type="button"
      className="hm-resume"
      data-focus-id={`cw:${entry.key}`}
      aria-label={label}
      title={tooltip}
      onClick={() => onOpen(entry)}
    >
      <Thumb item={entry.item ?? { name: entry.name }} kind="poster" label={false} />
      <span className="hm-resume-text">
        <span className="hm-resume-title">{title}</span>
        <span className="hm-resume-meta">
          <ProgressBar pct={entry.pct} />
          <span>{`${episode ? `${episode} · ` : ''}${entry.pct}% watched`}</span>
        </span>
      </span>
    </button>
  )
}

interface Tile {
  id: BrowseSection
  label: string
  icon: string
  second: string
  star?: string
}

function partLine(count: number, loading: number | null | undefined, one: string, many: string): string {
  if (count === 0 && typeof loading === 'number' && loading >= 0) return `Loading… ${Math.round(loading)}%`
  return countText(count, one, many)
}

export function Home({
  counts,
  art,
  loading,
  continueWatching,
  favoriteChannels,
  newMovies,
  newSeries,
  onOpenSection,
  onPlayChannel,
  onOpenItem,
  progress,
}: HomeProps) {
  const now = useNow()
  const tiles: Tile[] = [
    {
      id: 'live',
      label: 'Live TV',
      icon: 'tv',
      second: countText(counts.live, 'channel', 'channels'),
      star: favoriteChannels.length > 0 ? countText(favoriteChannels.length, 'favorite', 'favorites') : undefined,
    },
    { id: 'movie', label: 'Movies', icon: 'film', second: partLine(counts.movie, loading.movie, 'title', 'titles') },
    { id: 'series', label: 'Series', icon: 'series', second: partLine(counts.series, loading.series, 'show', 'shows') },
  ]
  const pictured = continueWatching.find((e) => e.item?.logo)
  const playing = pictured?.item && pictured.item.type !== 'live' ? pictured : undefined
  const openEntry = (entry: ContinueEntry) => {
    if (entry.item) onOpenItem(entry.item)
    else onOpenSection(splitEpisodeName(entry.name).episode || entry.key.includes(':ep') ? 'series' : 'movie')
  }
  const logos = art.live.slice(0, 4)
  const tileArt = (tile: Tile): ReactNode => {
    if (playing && playing.item!.type === tile.id)
      return <span className="hm-card-art" style={{ backgroundImage: cssUrl(posterUrl(playing.item!.logo!, 342)) }} />
    if (tile.id === 'live') {
      if (logos.length === 0) return null
      return (
        <span className={`hm-card-logos n${logos.length}`}>
          {logos.map((logo, i) => (
            <span className="hm-card-logo" key={`${i}:${logo}`}>
              <img src={posterUrl(logo, 185)} alt="" loading="lazy" decoding="async" />
            </span>
          ))}
        </span>
      )
    }
    const picture = art[tile.id]
    return picture ? (
      <span className="hm-card-art" style={{ backgroundImage: cssUrl(posterUrl(picture, 342)) }} />
    ) : null
  }
  const date = new Date(now).toLocaleDateString([], { weekday: 'long', day: 'numeric', month: 'short' })
  return (
    <div className="home">
      {pictured ? (
        <div
          className="hm-backdrop"
          style={{ backgroundImage: cssUrl(posterUrl(pictured.item!.logo!, 780)) }}
          aria-hidden="true"
        />
      ) : null}
      <div className="hm-hero">
        <div className="hm-cards">
          {tiles.map((tile) => {
            const pic = tileArt(tile)
            const tag = playing && playing.item!.type === tile.id
            return (
              <button
                type="button"
                key={tile.id}
                className={pic ? 'hm-card has-art' : 'hm-card'}
                data-focus-id={`tile:${tile.id}`}
                data-initial-focus={tile.id === 'live' ? '' : undefined}
                aria-label={`${tile.label}, ${tile.second}`}
                onClick={() => onOpenSection(tile.id)}
              >
                {pic}
                {tag ? (
                  <span className="hm-card-tag playing">
                    <Icon name="play" size={11} fill /> {titleInfo(playing.name).title}
                  </span>
                ) : tile.star ? (
                  <span className="hm-card-meta">
                    <Icon name="star" size={12} fill /> {tile.star}
                  </span>
                ) : null}
                <Icon name={tile.icon} size={26} />
                <span className="hm-card-label">{tile.label}</span>
                <span className="hm-card-sub">{tile.second}</span>
                <span className="hm-card-bar" aria-hidden="true" />
              </button>
            )
          })}
        </div>
        <div className="hm-clock" role="group" aria-label="Current time">
          <div className="hm-time">{formatClock(now)}</div>
          <div className="hm-date">{date}</div>
        </div>
      </div>
      {continueWatching.length > 0 ? (
        <section className="hm-section">
          <ShelfHead title="Continue watching" />
          <Shelf kind="resume" label="Continue watching">
            {continueWatching.map((e) => (
              <ResumeCard key={e.key} entry={e} onOpen={openEntry} />
            ))}
          </Shelf>
        </section>
      ) : null}
      {favoriteChannels.length > 0 ? (
        <section className="hm-section">
          <ShelfHead title="Favorite channels" />
          <Shelf kind="chip" label="Favorite channels">
            {favoriteChannels.map((c) => (
              <FavoriteChip key={c.id} channel={c} onPlay={onPlayChannel} />
            ))}
          </Shelf>
        </section>
      ) : null}
      {(
        [
          ['Movies', 'movie', newMovies],
          ['Series', 'series', newSeries],
        ] as [string, BrowseSection, readonly CatalogueItem[]][]
      ).map(([title, section, items]) =>
        items.length > 0 ? (
          <section className="hm-section" key={section}>
            <ShelfHead title={title} onMore={() => onOpenSection(section)} />
            <Shelf kind="poster" label={title}>
              {items.map((item) => (
                <PosterCard
                  key={item.id}
                  item={item}
                  pct={pctOf(progress, item.id)}
                  focusId={`home:${item.id}`}
                  onClick={onOpenItem}
                />
              ))}
            </Shelf>
          </section>
        ) : null,
      )}
    </div>
  )
}

function FavoriteChip({ channel, onPlay }: { channel: CatalogueItem; onPlay: (channel: CatalogueItem) => void }) {
  const name = channelName(channel.name).name
  return (
    <button
      type="button"
      className="hm-fav"
      data-focus-id={`fav:${channel.id}`}
      title={channel.name !== name ? channel.name : undefined}
      onClick={() => onPlay(channel)}
    >
      <Thumb item={channel} />
      <span className="hm-fav-name">{name}</span>
    </button>
  )
}
