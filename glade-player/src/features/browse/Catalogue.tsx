// The Movies and Series screens: groups, the windowed poster grid and the side pane.
import { memo, useMemo, useState, type RefObject } from 'react'
import { groupSections, titleInfo } from '../../catalogue/names'
import type { CatalogueItem } from '../../catalogue/types'
import { useWindowedList } from '../../focus'
import { cssUrl, EmptyState, FavButton, Icon, nameArt, posterUrl, ProgressBar, Thumb } from '../../ui'
import { coarsePointer } from './channelSelection'
import { QualityChips, ratingText, resumablePct, yearOf } from './derived'
import { GroupColumn, GroupPills } from './groups'
import { hasId, pctOf, posterFocusId, type CatalogueViewProps, type PosterGridProps } from './types'

export interface PosterCardProps {
  item: CatalogueItem
  /** Per cent watched. */
  pct?: number
  focusId?: string
  initialFocus?: boolean
  onClick: (item: CatalogueItem) => void
}

export const PosterCard = memo(function PosterCard({ item, pct, focusId, initialFocus, onClick }: PosterCardProps) {
  const info = titleInfo(item.name)
  const year = yearOf(item, info)
  const rating = ratingText(item)
  const label = [info.title, year, rating ? `rated ${rating}` : undefined].filter(Boolean).join(', ')
  return (
    <button
      type="button"
      className="pcard"
      aria-label={label}
      title={item.name !== info.title ? item.name : undefined}
      data-focus-id={focusId}
      data-initial-focus={initialFocus ? '' : undefined}
      onClick={() => onClick(item)}
    >
      <span className="pcard-art">
        <Thumb item={item} kind="poster" label={false} />
        {pct !== undefined && pct > 0 ? <ProgressBar pct={pct} /> : null}
      </span>
      <span className="pcard-title">{info.title}</span>
      <span className="pcard-meta">
        {year ? <span className="pcard-year">{year}</span> : null}
        {rating ? (
          <>
            <span className="pcard-star" aria-hidden="true">
              ★
            </span>
            <span className="pcard-rating">{rating}</span>
          </>
        ) : null}
        <QualityChips info={info} />
      </span>
    </button>
  )
})

export function PosterGrid({ items, favorites, progress, onOpen, onToggleFav, selectedId, returnTo }: PosterGridProps) {
  // Back from a detail page, the grid starts drawn through the card it came from, however far down (the frame then
  // scrolls the page back to where it was).
  const [reach] = useState(() => (returnTo === undefined ? -1 : items.findIndex((i) => i.id === returnTo)))
  const { visible, listRef, endRef, more } = useWindowedList(items, -1, reach)
  if (items.length === 0) return <EmptyState title="Nothing here yet" hint="Try another group, or check your search." />
  return (
    <div className="pgrid" ref={listRef as unknown as RefObject<HTMLDivElement>}>
      {visible.map((item, i) => (
        <div key={item.id} className={item.id === selectedId ? 'pgrid-cell sel' : 'pgrid-cell'}>
          <PosterCard
            item={item}
            pct={pctOf(progress, item.id)}
            focusId={posterFocusId(item.id)}
            initialFocus={i === 0}
            onClick={onOpen}
          />
          <FavButton on={hasId(favorites, item.id)} onClick={() => onToggleFav(item.id)} />
        </div>
      ))}
      {more ? <div className="list-more" ref={endRef} aria-hidden="true" /> : null}
    </div>
  )
}

/** The side pane of the selected film or series. */
function CatalogueDetail({
  item,
  pct,
  fav,
  onPlay,
  onOpen,
  onToggleFav,
}: {
  item: CatalogueItem
  pct?: number
  fav: boolean
  onPlay: () => void
  onOpen: () => void
  onToggleFav: () => void
}) {
  const info = titleInfo(item.name)
  const year = yearOf(item, info)
  const rating = ratingText(item)
  const series = item.type === 'series'
  const art = item.logo
    ? { backgroundImage: cssUrl(posterUrl(item.logo, 780)) }
    : { background: nameArt(item.name).background }
  const playLabel = series ? 'Episodes' : resumablePct(pct) !== undefined ? 'Resume' : 'Play'
  const detailsTitle = series ? 'Seasons and episodes' : 'Details'
  return (
    <section className="lv-detail np vv-detail" aria-label={`${info.title} details`}>
      <div className={item.logo ? 'np-art poster' : 'np-art'} style={art} aria-hidden="true" />
      <div className="np-body">
        <div className="np-text">
          <p className="np-label">{series ? 'Series' : 'Movie'}</p>
          <h2 className="np-title">{info.title}</h2>
          <p className="vv-meta">
            {year ? <span>{year}</span> : null}
            {rating ? <span>{`★ ${rating}`}</span> : null}
            <QualityChips info={info} />
          </p>
          {series && item.plot ? <p className="np-desc">{item.plot}</p> : null}
          {pct !== undefined && pct > 0 ? (
            <>
              <ProgressBar pct={pct} />
              <p className="np-times">{`${pct}% watched`}</p>
            </>
          ) : null}
        </div>
        <div className="np-actions">
          <button type="button" className="round np-play" aria-label={playLabel} title={playLabel} onClick={onPlay}>
            <Icon name="play" fill />
          </button>
          <button
            type="button"
            className={fav ? 'round on fav-on' : 'round'}
            aria-pressed={fav}
            aria-label={fav ? 'Remove from favorites' : 'Add to favorites'}
            title="Favorite"
            onClick={onToggleFav}
          >
            <Icon name="star" size={17} fill={fav} />
          </button>
          <button type="button" className="round" aria-label="Details" title={detailsTitle} onClick={onOpen}>
            <Icon name={series ? 'series' : 'next'} />
          </button>
        </div>
      </div>
    </section>
  )
}

export function CatalogueView({
  kind,
  categories,
  category,
  onCategory,
  items,
  favorites,
  progress,
  onToggleFav,
  onOpen,
  onPlayMovie,
  returnTo,
}: CatalogueViewProps) {
  const [chosen, setChosen] = useState<string | undefined>(returnTo)
  const selected = (chosen !== undefined ? items.find((i) => i.id === chosen) : undefined) ?? items[0]
  const groups = useMemo(() => groupSections(categories as unknown as { id: string; name: string }[]), [categories])
  const movies = kind === 'movie'
  const click = (item: CatalogueItem) => {
    if (coarsePointer() || item.id === selected?.id) onOpen(item)
    else setChosen(item.id)
  }
  const pct = selected ? pctOf(progress, selected.id) : undefined
  return (
    <div className="vv">
      <GroupColumn
        groups={groups}
        total={category === 'all' ? items.length : undefined}
        selected={category}
        onChange={onCategory}
        allLabel={movies ? 'All movies' : 'All series'}
        allIcon={movies ? 'film' : 'series'}
        unit={movies ? 'titles' : 'shows'}
      />
      <div className="vv-pills">
        <GroupPills categories={categories} selected={category} onChange={onCategory} />
      </div>
      <PosterGrid
        items={items}
        favorites={favorites}
        progress={progress}
        onOpen={click}
        onToggleFav={onToggleFav}
        selectedId={selected?.id}
        returnTo={returnTo}
      />
      {selected ? (
        <CatalogueDetail
          key={selected.id}
          item={selected}
          pct={pct}
          fav={hasId(favorites, selected.id)}
          onPlay={() => (selected.type === 'series' ? onOpen(selected) : onPlayMovie(selected))}
          onOpen={() => onOpen(selected)}
          onToggleFav={() => onToggleFav(selected.id)}
        />
      ) : null}
    </div>
  )
}
