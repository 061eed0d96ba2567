// The signed-in application: the six sections, the top bar with search, the side navigation, the detail pages,
// the back key, the player, the user's playlists and the dialogs; it holds the user data and the loaded library
// and runs the synchronisation and the library loading.

import {
  startTransition,
  useCallback,
  useDeferredValue,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react'

import { nowNext } from '../catalogue/guide'
import { channelName, titleInfo } from '../catalogue/names'
import { loadSource } from '../catalogue/source'
import type { CatalogueItem, CatalogueLibrary, GuideProgramme, PlaylistSource, SeriesEpisode } from '../catalogue/types'
import { XtreamClient } from '../catalogue/xtream'
import {
  AccountDialog,
  AddFromBrowser,
  ManageOnWeb,
  managerAddress,
  newUuid,
  NoticeBar,
  type AccountClient,
} from '../features/account'
import {
  CatalogueView,
  countText,
  detailOrigin,
  FavoritesScreen,
  Home,
  LiveTv,
  MovieDetail,
  SeriesDetail,
  TopbarClock,
  useDetailReturn,
  useNow,
  type BrowseSection,
  type DetailOrigin,
} from '../features/browse'
import { onlineSubtitles, Player, PlayerErrorBoundary, warmUp, type SubtitleClient } from '../features/player'
import { AddPlaylistForm, SettingsScreen } from '../features/settings'
import { isBackKey, restoreFocus } from '../focus'
import { isEditField } from '../focus/navigation'
import { fetchViaHelper } from '../helper/helper'
import { dropLegacyEntries, dropOrphanEntries, dropSourceCache } from '../library/cache'
import { loadPartInWorker } from '../library/libraryInWorker'
import { useLibraryLoad } from '../library/useLibraryLoad'
import { useHandoverHold } from '../library/useHandoverHold'
import { EmptyState, Icon, LoadingMark, Wordmark } from '../ui'
import { keepFileSource } from '../userdata/fileSources'
import { localStore } from '../userdata/localStore'
import { useSynchronisation } from '../userdata/schedules'
import {
  clearProgress,
  isSyncable,
  loadUserData,
  saveUserData,
  sourceKey,
  toggleFavorite,
  type UserData,
} from '../userdata/userData'
import {
  backAction,
  continueWatching,
  filterItems,
  homeArt,
  libraryViews,
  prepareNames,
  progressPct,
  resumePosition,
  searchKey,
  sectionLabel,
  sections,
  zapList,
  zapTarget,
  type SectionId,
} from './frame'

/** What the player is asked to play. */
export interface PlayRequest {
  url: string
  title: string
  label?: string
  subtitle?: string
  art?: string
  live?: boolean
  channelId?: string
  progressKey?: string
  tmdb?: number
  startAt?: number
}

export const removeSyncedText = 'Remove this playlist from Harborview on all your devices?'
export const removeFileText = 'Remove this playlist from Harborview?'
export const clearHistoryText = 'Delete your watch history on all devices?'

/** The library of a playlist just added (an M3U link or file), handed to the library loading. */
interface HandedOver {
  id: string
  library: CatalogueLibrary
}

/** Loads what adding a playlist needs: the login of an Xtream Codes account, the library of an M3U link or file. */
async function prepareSource(source: PlaylistSource): Promise<{ source: PlaylistSource; library?: CatalogueLibrary }> {
  if (source.kind === 'xtream') {
    await new XtreamClient(source, fetchViaHelper, 'ts').login()
    return { source }
  }
  if (source.kind === 'm3u') {
    const r = await loadPartInWorker(
      { kind: 'm3u', source },
      undefined,
      async () => {
        const { library } = await loadSource(source, fetchViaHelper)
        return { ...library, saved: false }
      },
      false,
    )
    const library: CatalogueLibrary = { categories: r.categories, items: r.items }
    if (r.epgUrl !== undefined) library.epgUrl = r.epgUrl
    return { source, library }
  }
  const { library } = await loadSource(source, fetchViaHelper)
  return { source: await keepFileSource(source), library }
}

function SectionSearch({
  label,
  value,
  open,
  onOpen,
  onClose,
  onChange,
}: {
  label: string
  value: string
  open: boolean
  onOpen: () => void
  onClose: () => void
  onChange: (text: string) => void
}) {
  if (!open && value === '')
    return (
      <button className="round tb-search" aria-label={`Search ${label}`} title="Search" onClick={onOpen}>
        <Icon name="search" />
      </button>
    )
  return (
    <span className="tb-search open">
      <input
        className="tb-search-field"
        type="search"
        autoFocus
        placeholder={`Search ${label.toLowerCase()}`}
        aria-label={`Search ${label}`}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onBlur={(e) => {
          if (e.currentTarget.value === '') onClose()
        }}
      />
    </span>
  )
}

export function MainApp({ account, email, userId }: { account: AccountClient; email?: string; userId: string }) {
  // ---- user data and synchronisation ----
  const [data, setDataState] = useState<UserData>(() => loadUserData(localStore, userId))
  const setData = useCallback((update: (current: UserData) => UserData) => setDataState(update), [])
  useEffect(() => saveUserData(localStore, data), [data])

  const [playing, setPlaying] = useState<PlayRequest | undefined>()
  const { settled, pullNow } = useSynchronisation(account, data, setData, playing !== undefined)

  useEffect(() => {
    void dropLegacyEntries()
  }, [])
  // Cached catalogues of playlists that are gone (removed elsewhere, dropped by a merge, another user's) are
  // deleted at start and whenever the list of playlists changes; playlists being added are kept.
  const adding = useRef(new Set<string>())
  const sourceIds = data.sources.map((s) => s.id).join('\n')
  useEffect(() => {
    const keep = sourceIds === '' ? [] : sourceIds.split('\n')
    void dropOrphanEntries([...keep, ...adding.current])
  }, [sourceIds])

  const active = data.sources.find((s) => s.id === data.activeSourceId) ?? data.sources[0]
  const hasPlaylist = active !== undefined
  const listKey = active ? sourceKey(active) : ''

  // ---- library ----
  const [reload, setReload] = useState(0)
  // The hand-over serves the run that adding the playlist starts; a reload or another playlist loads again.
  const [handed, setHanded] = useState<HandedOver | undefined>()
  const raiseReload = useCallback(() => {
    setHanded(undefined)
    setReload((n) => n + 1)
  }, [])
  const lib = useLibraryLoad(active, reload, handed && handed.id === active?.id ? handed.library : undefined)
  const loadError = lib.error
  useEffect(() => {
    if (loadError === undefined) return
    const again = () => {
      if (document.visibilityState !== 'hidden') raiseReload()
    }
    document.addEventListener('visibilitychange', again)
    window.addEventListener('online', again)
    return () => {
      document.removeEventListener('visibilitychange', again)
      window.removeEventListener('online', again)
    }
  }, [loadError, raiseReload])

  const library = lib.loaded?.library
  const xtream = lib.loaded?.xtream
  const views = useMemo(() => libraryViews(library), [library])
  // The search's lower-cased names are made in idle time once a library arrives, not by the first keystroke.
  useEffect(() => prepareNames(views), [views])
  const groupsOf = useMemo(() => {
    const all = library?.categories ?? []
    return {
      live: all.filter((c) => c.type === 'live'),
      movie: all.filter((c) => c.type === 'movie'),
      series: all.filter((c) => c.type === 'series'),
    }
  }, [library])

  // ---- navigation ----
  const [section, setSection] = useState<SectionId>('home')
  const [group, setGroup] = useState('all')
  const [search, setSearch] = useState('')
  const [searchOpen, setSearchOpen] = useState(false)
  const [selectedChannel, setSelectedChannel] = useState<string | undefined>()
  const [detail, setDetail] = useState<CatalogueItem | undefined>()
  /** where the detail page was opened from: closing it goes back there */
  const [detailFrom, setDetailFrom] = useState<DetailOrigin | undefined>()
  const [addOpen, setAddOpen] = useState(false)
  const [accountOpen, setAccountOpen] = useState(false)
  const [manageOpen, setManageOpen] = useState(false)
  /** the channel last switched to with the player's previous/next keys */
  const zapped = useRef<string | undefined>(undefined)

  // The page scrolls as a whole (the long lists are not scroll areas of their own), so its scroll position would
  // carry over from one section to the next: another section opens at its top.
  const shownSection = useRef(section)
  useEffect(() => {
    shownSection.current = section
  }, [section])
  const goSection = useCallback((id: SectionId) => {
    if (id !== shownSection.current) window.scrollTo?.(0, 0)
    setSection(id)
    setGroup('all')
    setSearch('')
    setSearchOpen(false)
    setDetail(undefined)
    setDetailFrom(undefined)
  }, [])
  const openDetail = useCallback((item: CatalogueItem) => {
    setDetailFrom(detailOrigin(item))
    setDetail(item)
  }, [])
  useDetailReturn(detail, detailFrom)
  const openSettings = useCallback(() => goSection('settings'), [goSection])
  const selectChannel = useCallback((c: CatalogueItem) => setSelectedChannel(c.id), [])
  const chooseGroup = useCallback((id: string) => {
    setGroup(id)
    setSearch('')
  }, [])

  // ---- what is shown ----
  const deferred = useDeferredValue(search)
  const key = searchKey(deferred)
  const present = deferred !== ''
  // The screens learn of a search with the list it shows.
  const searching = present
  // While the user searches, the workers' batches (a guide or playlist arriving in the background) wait: until a
  // keystroke's results are drawn, and for a quiet second after the search opens or a keystroke.
  const searchTouched = useHandoverHold(search !== deferred)
  // A search that starts clears the selected channel and scrolls the page to its top. The selection is cleared
  // with the search's deferred render, which shows the matches: the keystroke's own render (the field) then leaves
  // the channel list alone instead of drawing it once more without a selection.
  const changeSearch = useCallback(
    (text: string) => {
      searchTouched()
      if (search === '' && text !== '') {
        startTransition(() => setSelectedChannel(undefined))
        window.scrollTo?.(0, 0)
      }
      setSearch(text)
    },
    [search, searchTouched],
  )
  const shownGroup = present ? 'all' : group
  const favIds = useMemo(() => data.favorites[listKey] ?? [], [data.favorites, listKey])
  const favSet = useMemo(() => new Set(favIds), [favIds])
  // Favourites are few: their names are lower-cased as they are matched.
  const matches = useCallback((i: CatalogueItem) => key === '' || i.name.toLowerCase().includes(key), [key])
  const channelsShown = useMemo(
    () => filterItems(views.live, present ? 'all' : group, key, views.namesOf),
    [views, group, key, present],
  )
  const partShown = useMemo(() => {
    if (section !== 'movie' && section !== 'series') return []
    return filterItems(views[section], present ? 'all' : group, key, views.namesOf)
  }, [views, section, group, key, present])
  // Only the Favorites screen and its previous/next channel read it.
  const favChannelsShown = useMemo(
    () => (section === 'favorites' ? views.live.filter((c) => favSet.has(c.id) && matches(c)) : []),
    [views, favSet, matches, section],
  )
  const favItemsShown = useMemo(
    () =>
      section === 'favorites' ? [...views.movie, ...views.series].filter((i) => favSet.has(i.id) && matches(i)) : [],
    [views, favSet, matches, section],
  )
  const homeFavChannels = useMemo(() => views.live.filter((c) => favSet.has(c.id)), [views, favSet])

  const progressOf = useCallback(
    (id: string) => progressPct(data.progress[`${listKey}:${id}`]),
    [data.progress, listKey],
  )
  const episodeProgress = useCallback(
    (ep: SeriesEpisode) => {
      const entry = data.progress[`${listKey}:ep${ep.id}`]
      const pct = progressPct(entry)
      return entry && pct !== undefined ? { pct, updated: entry.updated } : undefined
    },
    [data.progress, listKey],
  )

  const toggleFav = useCallback((id: string) => setData((d) => toggleFavorite(d, listKey, id)), [setData, listKey])

  // ---- playing ----
  const play = useCallback(
    (request: PlayRequest) => {
      const at = request.progressKey ? resumePosition(data.progress[request.progressKey]) : undefined
      setPlaying(at !== undefined ? { ...request, startAt: at } : request)
    },
    [data.progress],
  )
  const playChannel = useCallback(
    (c: CatalogueItem) => {
      setSelectedChannel(c.id)
      if (!c.url) return
      play({ url: c.url, title: c.name, label: channelName(c.name).name, art: c.logo, live: true, channelId: c.id })
    },
    [play],
  )
  const playCatchup = useCallback(
    (c: CatalogueItem, p: GuideProgramme) => {
      if (!xtream || c.streamId === undefined) return
      let url: string
      try {
        url = xtream.catchupUrl(c.streamId, p.start, p.stop)
      } catch (e) {
        console.error('[player] the replay address could not be made:', e instanceof Error ? e.message : e)
        return
      }
      play({ url, title: p.title, subtitle: `${channelName(c.name).name} · Replay` })
    },
    [xtream, play],
  )
  const playMovie = useCallback(
    (m: CatalogueItem) => {
      if (!m.url) return
      play({
        url: m.url,
        title: m.name,
        label: titleInfo(m.name).title,
        art: m.logo,
        progressKey: `${listKey}:${m.id}`,
        tmdb: m.tmdb,
      })
    },
    [play, listKey],
  )
  const playEpisode = useCallback(
    (ep: SeriesEpisode, series: CatalogueItem) => {
      const se = ` · S${ep.season} E${ep.episode}`
      play({
        url: ep.url,
        title: series.name + se,
        label: titleInfo(series.name).title + se,
        art: series.logo,
        subtitle: ep.title,
        progressKey: `${listKey}:ep${ep.id}`,
        tmdb: ep.tmdb,
      })
    },
    [play, listKey],
  )
  const zap = (step: 1 | -1) => {
    const list = zapList(section, favChannelsShown, channelsShown, views.live)
    const target = zapTarget(list, playing?.channelId, step)
    if (!target) return
    playChannel(target)
    zapped.current = target.id
  }
  const onProgress = (position: number, duration: number) => {
    const request = playing
    if (!request?.progressKey) return
    const progressKey = request.progressKey
    setData((d) => ({
      ...d,
      progress: { ...d.progress, [progressKey]: { position, duration, updated: Date.now(), name: request.title } },
    }))
  }

  const now = useNow()

  // ---- focus after closing ----
  const playerOpen = playing !== undefined
  useEffect(() => {
    if (playerOpen || accountOpen) return
    const id = zapped.current
    if (id !== undefined) {
      zapped.current = undefined
      const row = document.querySelector<HTMLElement>(`.lv-ch[data-focus-id="ch:${CSS.escape(id)}"]`)
      if (row) {
        row.focus({ preventScroll: true })
        row.scrollIntoView?.({ block: 'nearest' })
        return
      }
    }
    restoreFocus()
    // the detail page and the section are listed because their changes move the focus too
  }, [playerOpen, accountOpen, detail, section])

  // ---- playlists ----
  const addPlaylist = async (source: PlaylistSource) => {
    adding.current.add(source.id)
    try {
      const ready = await prepareSource(source)
      if (ready.library) setHanded({ id: source.id, library: ready.library })
      setData((d) => ({
        ...d,
        sources: [...d.sources, ready.source],
        sourcesUpdated: Date.now(),
        activeSourceId: ready.source.id,
      }))
      setAddOpen(false)
      goSection('home')
    } finally {
      adding.current.delete(source.id)
    }
  }
  const usePlaylist = (id: string) => {
    setHanded(undefined)
    setData((d) => ({ ...d, activeSourceId: id }))
  }
  const removePlaylist = (id: string) => {
    const source = data.sources.find((s) => s.id === id)
    if (!source) return
    if (!window.confirm(isSyncable(source) ? removeSyncedText : removeFileText)) return
    void dropSourceCache(id)
    setData((d) => {
      const rest = d.sources.filter((s) => s.id !== id)
      const wasActive = d.activeSourceId === id || d.activeSourceId === undefined
      const next: UserData = { ...d, sources: rest, sourcesUpdated: Date.now() }
      if (wasActive) {
        if (rest[0]) next.activeSourceId = rest[0].id
        else delete next.activeSourceId
      }
      return next
    })
  }
  const clearHistory = () => {
    if (window.confirm(clearHistoryText)) setData((d) => clearProgress(d))
  }
  const signOut = useCallback(() => void account.signOut(), [account])
  // The player's online subtitles go through the account client's subtitle search and download.
  const subtitles = useMemo<SubtitleClient>(
    () => ({
      findSubtitles: (query, languages) => account.findSubtitles({ ...query }, languages),
      subtitleText: (id) => account.subtitleText(String(id)),
    }),
    [account],
  )

  // ---- back key ----
  const backState = {
    manageOpen,
    accountOpen,
    addOpen,
    hasPlaylist,
    settled,
    detailOpen: detail !== undefined,
    section,
  }
  const backRef = useRef(backState)
  useEffect(() => {
    backRef.current = backState
  })
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return
      const back = isBackKey(e)
      const backspace =
        !back &&
        e.key === 'Backspace' &&
        !(e.target instanceof Element && (isEditField(e.target) || (e.target as HTMLElement).isContentEditable))
      if (!back && !backspace) return
      const action = backAction(backRef.current, backspace)
      if (!action) return
      e.preventDefault()
      if (action === 'close-manage') setManageOpen(false)
      else if (action === 'close-account') setAccountOpen(false)
      else if (action === 'close-add') setAddOpen(false)
      else if (action === 'sign-out') signOut()
      else if (action === 'close-detail') setDetail(undefined)
      else goSection('home')
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [signOut, goSection])

  // ---- dialogs ----
  const dialogs = (
    <>
      {accountOpen && <AccountDialog account={account} email={email} onClose={() => setAccountOpen(false)} />}
      {manageOpen && <ManageOnWeb account={account} onClose={() => setManageOpen(false)} />}
    </>
  )

  // ---- without a playlist, or adding one ----
  if (!hasPlaylist && !settled)
    return (
      <div className="onboarding">
        <Wordmark size={30} />
        <p className="muted">Loading your playlists…</p>
        {dialogs}
      </div>
    )
  if (!hasPlaylist || addOpen)
    return (
      <div className="onboarding">
        {!hasPlaylist && (
          <button className="link" onClick={signOut}>
            <Icon name="back" /> Back
          </button>
        )}
        <Wordmark size={30} />
        <div className="add-row">
          <AddPlaylistForm
            onAdd={addPlaylist}
            onCancel={hasPlaylist ? () => setAddOpen(false) : undefined}
            newId={newUuid}
          />
          <AddFromBrowser
            account={account}
            onAdded={() =>
              void pullNow().then(() => {
                setAddOpen(false)
              })
            }
          />
        </div>
        {!hasPlaylist && (
          <button className="link" onClick={signOut}>
            Already use Harborview on another device? <b>Link this one instead</b>
          </button>
        )}
        {dialogs}
      </div>
    )

  // ---- content ----
  const partPct = (p: 'movie' | 'series') => lib.progress?.part[p]
  let content: ReactNode
  if (loadError !== undefined && section !== 'settings') {
    content = (
      <div className="load-error">
        <EmptyState title="Your playlist could not be loaded" hint={loadError} />
        <div className="row">
          <button className="btn primary small" data-initial-focus="" autoFocus onClick={raiseReload}>
            Try again
          </button>
          <button className="btn small" onClick={openSettings}>
            Manage playlists
          </button>
        </div>
      </div>
    )
  } else if (!library && section !== 'settings') {
    content = <LoadingMark pct={lib.progress?.overall} label="Loading your playlist…" />
  } else if (detail?.type === 'movie') {
    content = (
      <MovieDetail
        movie={detail}
        pct={progressOf(detail.id)}
        fav={favSet.has(detail.id)}
        onBack={() => setDetail(undefined)}
        onPlay={playMovie}
        onToggleFav={toggleFav}
        warmUp={warmUp}
      />
    )
  } else if (detail?.type === 'series') {
    content = (
      <SeriesDetail
        series={detail}
        xtream={xtream}
        fav={favSet.has(detail.id)}
        onBack={() => setDetail(undefined)}
        onPlay={playEpisode}
        onToggleFav={toggleFav}
        episodeProgress={episodeProgress}
        warmUp={warmUp}
      />
    )
  } else if (section === 'home') {
    const loading = (p: 'movie' | 'series') => {
      const pct = partPct(p)
      return pct === undefined || pct === 100 ? undefined : pct
    }
    content = (
      <Home
        counts={{ live: views.live.length, movie: views.movie.length, series: views.series.length }}
        art={homeArt(homeFavChannels, views)}
        loading={{ movie: loading('movie'), series: loading('series') }}
        continueWatching={continueWatching(data.progress, listKey, views)}
        favoriteChannels={homeFavChannels}
        newMovies={views.movie.slice(0, 12)}
        newSeries={views.series.slice(0, 12)}
        onOpenSection={(s: BrowseSection) => goSection(s)}
        onPlayChannel={playChannel}
        onOpenItem={openDetail}
        progress={progressOf}
      />
    )
  } else if (section === 'live') {
    content = (
      <LiveTv
        channels={channelsShown}
        categories={groupsOf.live}
        category={shownGroup}
        onCategory={chooseGroup}
        groupCounts={views.groupCounts}
        totalChannels={views.live.length}
        epg={lib.guide}
        favorites={favSet}
        selectedId={selectedChannel}
        searching={searching}
        xtream={xtream}
        guideUrl={library!.epgUrl}
        onSelect={selectChannel}
        onPlay={playChannel}
        onCatchup={playCatchup}
        onToggleFav={toggleFav}
        onOpenSettings={openSettings}
      />
    )
  } else if (section === 'movie' || section === 'series') {
    const pct = partPct(section)
    const word = section === 'movie' ? 'Movies' : 'Series'
    if (views[section].length === 0 && pct !== undefined && pct !== 100) {
      content =
        pct === -1 ? (
          <div className="load-error">
            <EmptyState title={`${word} could not be loaded`} hint="Your provider didn't answer in time." />
            <div className="row">
              <button className="btn primary small" onClick={raiseReload}>
                Try again
              </button>
            </div>
          </div>
        ) : (
          <LoadingMark pct={pct} label={`Loading ${word.toLowerCase()}…`} />
        )
    } else {
      content = (
        <CatalogueView
          key={section}
          kind={section}
          categories={groupsOf[section]}
          category={shownGroup}
          onCategory={chooseGroup}
          items={partShown}
          favorites={favSet}
          progress={progressOf}
          onToggleFav={toggleFav}
          onOpen={openDetail}
          onPlayMovie={playMovie}
          returnTo={detailFrom?.id}
        />
      )
    }
  } else if (section === 'favorites') {
    content = (
      <FavoritesScreen
        channels={favChannelsShown}
        items={favItemsShown}
        epg={lib.guide}
        favorites={favSet}
        progress={progressOf}
        selectedId={selectedChannel}
        searching={searching}
        xtream={xtream}
        guideUrl={library!.epgUrl}
        onSelect={selectChannel}
        onPlay={playChannel}
        onCatchup={playCatchup}
        onToggleFav={toggleFav}
        onOpenSettings={openSettings}
        onOpen={openDetail}
        returnTo={detailFrom?.id}
      />
    )
  } else {
    content = (
      <SettingsScreen
        sources={data.sources}
        activeId={active?.id}
        activeExpires={lib.loaded?.expires}
        activeStreams={xtream?.maxConnections}
        email={email}
        managerAddress={managerAddress}
        onUse={usePlaylist}
        onRemove={removePlaylist}
        onAdd={() => setAddOpen(true)}
        onAccount={() => setAccountOpen(true)}
        onManageWeb={() => setManageOpen(true)}
        onClearHistory={clearHistory}
        onSignOut={signOut}
      />
    )
  }

  // ---- top bar ----
  const label = sectionLabel(section)
  const brandLeft = section === 'home' || detail !== undefined
  let count: string | undefined
  if (section === 'live' && channelsShown.length > 0) count = countText(channelsShown.length, 'channel', 'channels')
  if (section === 'movie' && partShown.length > 0) count = countText(partShown.length, 'title', 'titles')
  if (section === 'series' && partShown.length > 0) count = countText(partShown.length, 'show', 'shows')
  const sectionSearch = section === 'live' || section === 'movie' || section === 'series' || section === 'favorites'

  const channel = playing?.live ? views.live.find((c) => c.id === playing.channelId) : undefined
  const guideOf = (c?: CatalogueItem) => (c?.epgId ? lib.guide.get(c.epgId) : undefined)

  return (
    <div className={`app app-${section}`}>
      <nav className="rail" aria-label="Main" data-nav-group="rail">
        {sections.map((s) => (
          <button
            key={s.id}
            className={`rail-item${s.id === section ? ' active' : ''}`}
            aria-current={s.id === section ? 'page' : undefined}
            aria-label={s.label}
            title={s.label}
            onClick={() => goSection(s.id)}
          >
            <Icon name={s.icon} size={20} />
            <span className="rail-label">{s.label}</span>
          </button>
        ))}
      </nav>
      <main className={`main section-${section}`}>
        <header className="topbar">
          <div className="tb-left">
            {brandLeft ? (
              <span className="tb-brand">
                <Wordmark size={20} />
              </span>
            ) : (
              <>
                <button className="round tb-back" aria-label="Home" onClick={() => goSection('home')}>
                  <Icon name="back" />
                </button>
                <h1 className="tb-title">
                  {label}
                  {count !== undefined && <small> {count}</small>}
                </h1>
              </>
            )}
            {section === 'home' && (
              <span className="tb-search">
                <input
                  className="tb-search-field"
                  type="search"
                  placeholder="Search"
                  aria-label="Search channels"
                  value=""
                  onChange={(e) => {
                    goSection('live')
                    changeSearch(e.target.value)
                    setSearchOpen(true)
                  }}
                />
              </span>
            )}
          </div>
          <div className="tb-right">
            {section !== 'home' && <TopbarClock />}
            {sectionSearch && detail === undefined && (
              <SectionSearch
                label={label}
                value={search}
                open={searchOpen}
                onOpen={() => {
                  searchTouched()
                  setSearchOpen(true)
                }}
                onClose={() => setSearchOpen(false)}
                onChange={changeSearch}
              />
            )}
            {section === 'home' && (
              <button className="round" aria-label="Settings" title="Settings" onClick={openSettings}>
                <Icon name="settings" />
              </button>
            )}
            <button
              className="avatar"
              aria-label="Your account"
              title={email ?? 'Your account'}
              onClick={() => setAccountOpen(true)}
            >
              {email ? email.charAt(0).toUpperCase() : <Icon name="user" />}
            </button>
          </div>
        </header>
        {/* Below the top bar, not above it: from 1000 px on, the right part of the top bar of Live TV, Movies and
            Series is fixed at the top, and a notice above would push only the left part down, out of the row that
            the arrow keys follow from the back button to "Your account". */}
        <NoticeBar account={account} />
        {content}
      </main>
      {playing && (
        <PlayerErrorBoundary key={playing.url} onClose={() => setPlaying(undefined)}>
          <Player
            key={playing.url}
            url={playing.url}
            title={playing.label ?? playing.title}
            subtitle={playing.subtitle}
            art={playing.art}
            live={playing.live}
            startAt={playing.startAt}
            nowNext={playing.live ? nowNext(guideOf(channel), now) : undefined}
            onProgress={playing.progressKey ? onProgress : undefined}
            onClose={() => setPlaying(undefined)}
            onPrev={playing.live ? () => zap(-1) : undefined}
            onNext={playing.live ? () => zap(1) : undefined}
            online={playing.live ? undefined : onlineSubtitles(subtitles, playing.title, playing.tmdb)}
          />
        </PlayerErrorBoundary>
      )}
      {dialogs}
    </div>
  )
}
