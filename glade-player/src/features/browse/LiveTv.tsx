// The Live TV screen: groups, the windowed channel list and the detail pane with now and next, guide and replay.
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type RefObject,
} from 'react'
import { nowNext } from '../../catalogue/guide'
import { channelName, groupSections, qualifyGroupNames } from '../../catalogue/names'
import type { CatalogueItem, GuideProgramme } from '../../catalogue/types'
import { findNeighbour, focusables, focusAndReveal, useWindowedList } from '../../focus'
import { cssUrl, EmptyState, FavButton, Icon, nameArt, ProgressBar, Thumb } from '../../ui'
import { channelSelection, type ChannelSelection } from './channelSelection'
import { formatClock, programmePct, timeLeft, useNow } from './derived'
import { GroupColumn, GroupPills } from './groups'
import { hasId, type LiveTvProps } from './types'

const uhd = new Set(['4K', '8K', 'UHD'])
const hour = 3_600_000

export interface ChannelRowProps {
  channel: CatalogueItem
  /** 1-based position in the whole list. */
  number: number
  /** Distance from the selected row, 0 to 4. */
  dist: number
  selected: boolean
  /** Replay of past programmes can start (`canReplay`). */
  replay: boolean
  /** The programme on air. */
  programme?: GuideProgramme
  now: number
  fav: boolean
  /** The selected group's prefix, dropped from the name. */
  groupPrefix?: string
  selection: ChannelSelection
  onToggleFav: (id: string) => void
}

export const ChannelRow = memo(function ChannelRow({
  channel,
  number,
  dist,
  selected,
  replay,
  programme,
  now,
  fav,
  groupPrefix,
  selection,
  onToggleFav,
}: ChannelRowProps) {
  const name = channelName(channel.name, groupPrefix)
  const chips = !!(name.tag || name.quality || programme || replay)
  let label = name.name
  if (programme) label += `, now: ${programme.title}`
  if (selected) label += '. Press again to watch'
  return (
    <li className={`lv-row d${dist}`}>
      <button
        type="button"
        className={selected ? 'lv-ch sel' : 'lv-ch'}
        aria-current={selected ? 'true' : undefined}
        aria-label={label}
        data-focus-id={`ch:${channel.id}`}
        data-initial-focus={selected ? '' : undefined}
        onFocus={(e) => selection.focus(channel, e.currentTarget)}
        onBlur={(e) => selection.blur(channel, e.currentTarget, e.relatedTarget as Element | null)}
        onClick={() => selection.click(channel)}
      >
        {selected ? (
          <span className="lv-num play">
            <Icon name="play" size={12} fill />
          </span>
        ) : (
          <span className="lv-num">{number}</span>
        )}
        <Thumb item={channel} />
        <span className="lv-nm">{name.name}</span>
        {chips ? (
          <span className="chips">
            {name.tag ? <span className="chip">{name.tag}</span> : null}
            {name.quality ? (
              <span className={uhd.has(name.quality.toUpperCase()) ? 'chip q uhd' : 'chip q'}>{name.quality}</span>
            ) : null}
            {programme ? <span className="chip">EPG</span> : null}
            {replay ? (
              <span className="lv-rp" title="Replay available">
                <Icon name="replay" size={14} />
              </span>
            ) : null}
          </span>
        ) : null}
        {programme ? (
          <>
            <span className="lv-on">{programme.title}</span>
            <span className="lv-bar">
              <span style={{ width: `${programmePct(programme, now)}%` }} />
            </span>
          </>
        ) : null}
      </button>
      <FavButton on={fav} onClick={() => onToggleFav(channel.id)} />
    </li>
  )
})

/** ArrowRight in the channel list where nothing lies to the right (on wide windows the detail pane is fixed at the
 * right edge with its controls at the bottom, outside the reach of the rows near the top): into the detail pane, at
 * its first control, so the guide and replay of the channel under the focus stay reachable by keys. */
export function rowsArrowRight(e: KeyboardEvent<HTMLElement>): void {
  if (e.key !== 'ArrowRight') return
  const from = e.target instanceof HTMLElement ? e.target : null
  const pane = e.currentTarget.parentElement?.querySelector('.lv-detail')
  if (!from || !pane || findNeighbour('ArrowRight', from, focusables())) return
  const first = focusables(pane)[0]
  if (!first) return
  e.preventDefault()
  e.stopPropagation()
  focusAndReveal(first)
}

/**
 * Whether replay of a channel's past programmes can start: the provider keeps catch-up days for it, and replay
 * addresses are made by an Xtream Codes account from the channel's stream id (an M3U playlist has neither).
 */
function canReplay(channel: CatalogueItem, xtream: LiveTvProps['xtream']): boolean {
  return (channel.catchupDays ?? 0) > 0 && !!xtream && channel.streamId !== undefined
}

export interface ChannelDetailProps {
  channel: CatalogueItem
  /** The channel's programmes, sorted by start time. */
  programmes: readonly GuideProgramme[]
  now: number
  fav: boolean
  /** The channel has catch-up days, the playlist an Xtream Codes client and the channel a stream id. */
  canCatchup: boolean
  /** The playlist has a guide address. */
  hasGuide: boolean
  groupPrefix?: string
  onPlay: (channel: CatalogueItem) => void
  onCatchup: (channel: CatalogueItem, programme: GuideProgramme) => void
  onToggleFav: (id: string) => void
  onOpenSettings: () => void
}

function LiveBadge() {
  return <span className="live-badge small">LIVE</span>
}

/** The detail pane of the selected channel; the frame keys it by channel, so the guide closes on every change. */
export function ChannelDetail({
  channel,
  programmes,
  now,
  fav,
  canCatchup,
  hasGuide,
  groupPrefix,
  onPlay,
  onCatchup,
  onToggleFav,
  onOpenSettings,
}: ChannelDetailProps) {
  const [open, setOpen] = useState(false)
  const [openFor, setOpenFor] = useState(channel.id)
  let guideOpen = open
  if (openFor !== channel.id) {
    setOpenFor(channel.id)
    setOpen(false)
    guideOpen = false
  }
  const listRef = useRef<HTMLOListElement | null>(null)
  const name = channelName(channel.name, groupPrefix).name
  const guide = useMemo(
    () => programmes.filter((p) => p.stop > now - 24 * hour && p.start < now + 12 * hour),
    [programmes, now],
  )
  const { now: onAir, next } = nowNext(programmes as GuideProgramme[], now)
  const showGuide = guideOpen && guide.length > 0
  const airIndex = guide.findIndex((p) => p.start <= now && p.stop > now)

  useLayoutEffect(() => {
    const list = listRef.current
    if (!showGuide || !list || airIndex < 0) return
    const top = list.children[Math.max(0, airIndex - 2)] as HTMLElement | undefined
    if (top) list.scrollTop += top.getBoundingClientRect().top - list.getBoundingClientRect().top
    const target = list.querySelector<HTMLElement>('li.past button') ?? list.querySelector<HTMLElement>('button')
    target?.focus({ preventScroll: true })
    // Only when the guide opens, the channel changes or the guide window's length changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [showGuide, channel.id, guide.length])

  const logo = channel.logo
  const art = logo ? { backgroundImage: cssUrl(logo) } : { background: nameArt(channel.name).background }
  const guideLabel = canCatchup ? 'TV guide and replay' : 'TV guide'
  let body
  if (showGuide) {
    body = (
      <ol className="lv-guide" aria-label={`${name} TV guide`} ref={listRef}>
        {guide.map((p) => {
          const airing = p.start <= now && p.stop > now
          const past = p.stop <= now
          let button = null
          if (airing) {
            button = (
              <button type="button" className="btn ghost small" onClick={() => onPlay(channel)}>
                <LiveBadge /> Watch
              </button>
            )
          } else if (past && canCatchup) {
            button = (
              <button type="button" className="btn ghost small" onClick={() => onCatchup(channel, p)}>
                <Icon name="replay" size={14} /> Replay
              </button>
            )
          }
          return (
            <li
              key={`${p.start}:${p.title}`}
              className={airing ? 'lv-on-air' : past ? 'past' : undefined}
              tabIndex={button ? undefined : 0}
            >
              <span className="lv-time">{formatClock(p.start)}</span>
              <span className="lv-ptitle">{p.title}</span>
              {button}
            </li>
          )
        })}
      </ol>
    )
  } else if (onAir) {
    body = (
      <div className="np-text">
        <p className="np-label">
          Now playing <LiveBadge />
        </p>
        <h2 className="np-title">{onAir.title}</h2>
        {onAir.desc ? <p className="np-desc">{onAir.desc}</p> : null}
        <ProgressBar pct={programmePct(onAir, now)} />
        <p className="np-times">
          <span>{formatClock(onAir.start)}</span> <span className="left">{timeLeft(onAir.stop - now)}</span>{' '}
          <span>{formatClock(onAir.stop)}</span>
        </p>
        {next ? <p className="np-next">{`Next · ${formatClock(next.start)} ${next.title}`}</p> : null}
      </div>
    )
  } else {
    body = (
      <div className="np-text">
        <p className="np-label">
          Now playing <LiveBadge />
        </p>
        <h2 className="np-title">{name}</h2>
        <p className="np-desc">No programme info for this channel.</p>
        {!hasGuide ? (
          <button type="button" className="link" onClick={onOpenSettings}>
            Add a TV guide link in Settings <Icon name="next" size={13} />
          </button>
        ) : null}
      </div>
    )
  }
  return (
    <section className={showGuide ? 'lv-detail np guide-open' : 'lv-detail np'} aria-label={`${name} details`}>
      <div className={logo ? 'np-art logo' : 'np-art'} style={art} aria-hidden="true" />
      <div className="np-body">
        {body}
        <div className="np-actions">
          <button
            type="button"
            className="round np-play"
            aria-label={`Watch ${name} live`}
            title="Watch live"
            onClick={() => onPlay(channel)}
          >
            <Icon name="play" fill />
          </button>
          <button
            type="button"
            className={fav ? 'round on fav-on' : 'round'}
            aria-pressed={fav}
            aria-label={fav ? 'Remove from favorites' : 'Add to favorites'}
            title="Favorite"
            onClick={() => onToggleFav(channel.id)}
          >
            <Icon name="star" size={17} fill={fav} />
          </button>
          {guide.length > 0 ? (
            <button
              type="button"
              className={guideOpen ? 'round on' : 'round'}
              aria-pressed={guideOpen}
              aria-label={guideLabel}
              title={guideLabel}
              onClick={() => setOpen(!guideOpen)}
            >
              <Icon name={canCatchup ? 'replay' : 'series'} />
            </button>
          ) : null}
        </div>
      </div>
    </section>
  )
}

const noProgrammes: GuideProgramme[] = []

/**
 * ArrowUp and ArrowDown on a channel row: straight to the same button (the row or its star) of the row above or
 * below. The page-wide navigation would measure every focusable element of the page for each key, and the list
 * holds hundreds of rows; past the first or last rendered row it takes over as usual.
 */
export function rowsArrowKey(e: KeyboardEvent<HTMLElement>): void {
  if ((e.key !== 'ArrowDown' && e.key !== 'ArrowUp') || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return
  const from = e.target instanceof HTMLElement ? e.target : null
  const row = from?.parentElement
  if (!from || !row || !row.classList.contains('lv-row')) return
  const next = e.key === 'ArrowDown' ? row.nextElementSibling : row.previousElementSibling
  if (!next || !next.classList.contains('lv-row')) return
  const target = next.children[Array.prototype.indexOf.call(row.children, from)]
  if (!(target instanceof HTMLElement)) return
  e.preventDefault()
  e.stopPropagation()
  // The page-wide listener that ends a pointer's free scrolling on an arrow key does not see this one.
  document.documentElement.classList.remove('free-scroll')
  target.focus({ preventScroll: true })
  target.scrollIntoView?.({ block: 'nearest', inline: 'nearest' })
}

function rowSelector(id: string): string {
  const esc = typeof CSS !== 'undefined' && CSS.escape ? CSS.escape(id) : id.replace(/["\\]/g, '\\$&')
  return `[data-focus-id="ch:${esc}"]`
}

/**
 * Kept from rendering again while its props stay the same: the frame renders on every keystroke before the search's
 * deferred text catches up, and on every progress report of a library loading in the background.
 */
export const LiveTv = memo(function LiveTv(props: LiveTvProps) {
  const {
    channels,
    categories,
    category,
    onCategory,
    groupCounts,
    totalChannels,
    epg,
    favorites,
    selectedId,
    searching = false,
    xtream,
    guideUrl,
    showGroups = true,
  } = props
  const now = useNow(30_000)
  const selIndex = selectedId ? channels.findIndex((c) => c.id === selectedId) : -1
  const selected = selIndex >= 0 ? channels[selIndex] : channels[0]
  const groups = useMemo(() => groupSections(categories as unknown as { id: string; name: string }[]), [categories])
  const pills = useMemo(
    () => qualifyGroupNames(categories as unknown as { id: string; name: string }[], groups.entries),
    [categories, groups],
  )
  const prefix = category === 'all' ? undefined : groups.entries.find((e) => e.id === category)?.prefix
  const { visible, from, listRef, endRef, more } = useWindowedList(channels, selIndex)

  // The handlers are made once per screen and read the current selection and callbacks through references.
  const current = useRef({ props, selectedId: selected?.id })
  useLayoutEffect(() => {
    current.current = { props, selectedId: selected?.id }
  })
  const timing = useRef<ChannelSelection | null>(null)
  const selection = useMemo<ChannelSelection>(() => {
    const get = () =>
      (timing.current ??= channelSelection({
        selectedId: () => current.current.selectedId,
        onSelect: (c) => current.current.props.onSelect(c),
        onPlay: (c) => current.current.props.onPlay(c),
      }))
    return {
      focus: (c, row) => get().focus(c, row),
      blur: (c, row, next) => get().blur(c, row, next),
      click: (c) => get().click(c),
      cancel: () => timing.current?.cancel(),
    }
  }, [])
  useEffect(() => () => selection.cancel(), [selection])
  const toggleFav = useCallback((id: string) => current.current.props.onToggleFav(id), [])

  const scrolledBefore = useRef(false)
  const selectedKey = selected?.id
  useEffect(() => {
    if (selectedKey === undefined) return
    const row = listRef.current?.querySelector(rowSelector(selectedKey))
    if (!row) return
    const nearest = searching && selIndex <= 0
    row.scrollIntoView?.({
      block: nearest ? 'nearest' : 'center',
      behavior: scrolledBefore.current ? 'smooth' : 'auto',
    })
    scrolledBefore.current = true
    // Only when the selected channel changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedKey])

  const mark = Math.max(selIndex, 0)
  const canCatchup = !!selected && canReplay(selected, xtream)
  return (
    <div className={showGroups ? 'lv' : 'lv lv-flat'}>
      {showGroups ? (
        <GroupColumn
          groups={groups}
          counts={groupCounts}
          total={totalChannels}
          selected={category}
          onChange={onCategory}
        />
      ) : null}
      {showGroups && categories.length > 0 ? (
        <div className="lv-pills">
          <GroupPills categories={pills} selected={category} onChange={onCategory} />
        </div>
      ) : null}
      {channels.length === 0 ? (
        <EmptyState title="No channels here" hint="Try another group, or check your search." />
      ) : (
        <ul
          className="lv-rows"
          aria-label="Channels"
          ref={listRef as unknown as RefObject<HTMLUListElement>}
          onKeyDown={(e) => {
            rowsArrowKey(e)
            rowsArrowRight(e)
          }}
        >
          {visible.map((c, i) => {
            const index = from + i
            const programme = c.epgId ? nowNext(epg.get(c.epgId), now).now : undefined
            return (
              <ChannelRow
                key={c.id}
                channel={c}
                number={index + 1}
                dist={Math.min(4, Math.abs(index - mark))}
                selected={c === selected}
                replay={canReplay(c, xtream)}
                programme={programme}
                now={now}
                fav={hasId(favorites, c.id)}
                groupPrefix={prefix}
                selection={selection}
                onToggleFav={toggleFav}
              />
            )
          })}
          {more ? <li className="list-more" ref={endRef} aria-hidden="true" /> : null}
        </ul>
      )}
      {selected ? (
        <ChannelDetail
          channel={selected}
          programmes={(selected.epgId ? epg.get(selected.epgId) : undefined) ?? noProgrammes}
          now={now}
          fav={hasId(favorites, selected.id)}
          canCatchup={canCatchup}
          hasGuide={!!guideUrl}
          groupPrefix={prefix}
          onPlay={props.onPlay}
          onCatchup={props.onCatchup}
          onToggleFav={props.onToggleFav}
          onOpenSettings={props.onOpenSettings}
        />
      ) : null}
    </div>
  )
})
