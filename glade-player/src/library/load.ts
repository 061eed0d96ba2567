// Loading the active source: the cached copy first, then the provider in the background through the playlist
// worker, with progress, the cache kept up to date and the guide started once its address is known.

import { loadSource } from '../catalogue/source'
import {
  catalogueParts,
  type CatalogueItem,
  type CatalogueLibrary,
  type CataloguePart,
  type GuideMap,
  type PlaylistSource,
} from '../catalogue/types'
import { XtreamClient } from '../catalogue/xtream'
import { fetchViaHelper, setMaxConnections } from '../helper/helper'
import { loadMeta, saveMeta, savePart, type CachedPart, type PlaylistMeta } from './cache'
import { loadGuide } from './guideInWorker'
import { loadPartInWorker, readCachedPart, type WorkerResult } from './libraryInWorker'
import { loadErrorText } from './loadErrors'
import { librarySignature, partsSignature, splitLibrary, type LibraryPart } from './parts'
import { ProgressTracker, type LoadProgress } from './progress'
import { sleep } from './sleep'

export const liveHeadStartMs = 1_000
export const partFreshness = 21_600_000

export interface LoadedLibrary extends CatalogueLibrary {
  byPart: Record<CataloguePart, CatalogueItem[]>
}

export interface LoadedSource {
  library: LoadedLibrary
  xtream?: XtreamClient
  expires?: number
}

function buildLibrary(held: Partial<Record<CataloguePart, LibraryPart>>, epgUrl: string | undefined): LoadedLibrary {
  const byPart = {
    live: held.live?.items ?? [],
    movie: held.movie?.items ?? [],
    series: held.series?.items ?? [],
  }
  const categories = catalogueParts.flatMap((p) => held[p]?.categories ?? [])
  let items: CatalogueItem[] | undefined
  const library = {
    categories,
    byPart,
    get items(): CatalogueItem[] {
      if (!items) items = [...byPart.live, ...byPart.movie, ...byPart.series]
      return items
    },
  } as LoadedLibrary
  if (epgUrl) library.epgUrl = epgUrl
  return library
}

/** Where a run publishes: the frame's state. */
export interface LibrarySink {
  setLoaded(loaded: LoadedSource | undefined): void
  setError(error: string | undefined): void
  setProgress(progress: LoadProgress | undefined): void
  setGuide(guide: GuideMap): void
}

export interface LibraryRun {
  source: PlaylistSource
  /** an M3U library that the add-playlist form has just loaded */
  handedOver?: CatalogueLibrary
  sink: LibrarySink
  /** aborted when a new run starts */
  signal: AbortSignal
}

export async function libraryLoad(run: LibraryRun): Promise<void> {
  const { source, sink, signal } = run
  const live = () => !signal.aborted
  sink.setLoaded(undefined)
  sink.setError(undefined)
  sink.setProgress(undefined)
  sink.setGuide(new Map())
  const client = source.kind === 'xtream' ? new XtreamClient(source, fetchViaHelper, 'ts') : undefined
  const held: Partial<Record<CataloguePart, LibraryPart>> = {}
  let changed = false
  let meta: PlaylistMeta = {}
  let publishedEpg: string | undefined
  let everPublished = false
  let guideStarted: string | undefined
  const progress = new ProgressTracker((p) => {
    if (live()) sink.setProgress(p)
  })
  signal.addEventListener('abort', () => progress.stop(), { once: true })

  const accept = (p: CataloguePart, part: LibraryPart): boolean => {
    const had = held[p]
    if (had && librarySignature(had) === librarySignature(part)) return false
    held[p] = { categories: part.categories, items: part.items }
    changed = true
    return true
  }

  const rememberMeta = (library: CatalogueLibrary, expires?: number) => {
    const m: PlaylistMeta = {}
    if (expires !== undefined) m.expires = expires
    if (client) {
      if (client.timezone !== undefined) m.timezone = client.timezone
      m.liveExt = client.liveExt
      if (client.maxConnections !== undefined) m.streams = client.maxConnections
    }
    if (library.epgUrl) m.epgUrl = library.epgUrl
    meta = m
    if (live()) void saveMeta(source.id, m)
  }

  const publishLibrary = () => {
    if (!live()) return
    if (!catalogueParts.some((p) => held[p])) return
    if (!changed && everPublished && meta.epgUrl === publishedEpg) return
    changed = false
    everPublished = true
    publishedEpg = meta.epgUrl
    const library = buildLibrary(held, meta.epgUrl)
    setMaxConnections(client?.maxConnections)
    const loaded: LoadedSource = { library }
    if (client) loaded.xtream = client
    if (meta.expires !== undefined) loaded.expires = meta.expires
    sink.setLoaded(loaded)
    const epg = library.epgUrl
    if (epg && epg !== guideStarted) {
      guideStarted = epg
      loadGuide(epg, signal).then(
        (map) => {
          if (live()) sink.setGuide(map)
        },
        () => {},
      )
    }
  }

  // A freshly added M3U source comes with its library.
  if (run.handedOver) {
    rememberMeta(run.handedOver)
    const parts = splitLibrary(run.handedOver)
    const at = Date.now()
    for (const p of catalogueParts) {
      accept(p, parts[p])
      void savePart(source.id, p, { ...parts[p], at })
    }
    publishLibrary()
    return
  }

  // The cached copy first.
  const cached: Record<CataloguePart, Promise<CachedPart | undefined>> = {
    live: readCachedPart(source.id, 'live'),
    movie: readCachedPart(source.id, 'movie'),
    series: readCachedPart(source.id, 'series'),
  }
  const [storedMeta, cachedLive] = await Promise.all([loadMeta(source.id), cached.live])
  if (!live()) return
  meta = storedMeta ?? {}
  if (client) {
    client.timezone = meta.timezone
    client.maxConnections = meta.streams
    if (meta.liveExt) client.liveExt = meta.liveExt
  }
  if (cachedLive) accept('live', cachedLive)
  publishLibrary()
  for (const p of ['movie', 'series'] as const) {
    void cached[p].then((c) => {
      if (c && live() && !held[p] && accept(p, c)) publishLibrary()
    })
  }

  if (!client) {
    // M3U link or file: the whole list every run.
    progress.start('live', cachedLive?.bytes)
    const onBytes = (n: number) => progress.bytes('live', n)
    const mainThread = async (): Promise<WorkerResult> => {
      const { library } = await loadSource(source, fetchViaHelper, undefined, onBytes)
      const out: WorkerResult = { categories: library.categories, items: library.items, saved: false }
      if (library.epgUrl !== undefined) out.epgUrl = library.epgUrl
      return out
    }
    try {
      // The parts held from the cache: a download that brings the same ones is not handed over again.
      const known = catalogueParts.some((p) => held[p]) ? partsSignature(held) : undefined
      const r =
        source.kind === 'm3u'
          ? await loadPartInWorker({ kind: 'm3u', source, known }, onBytes, mainThread)
          : await mainThread()
      if (!live()) return
      progress.end('live', 100)
      if (r.unchanged) {
        rememberMeta({ categories: [], items: [], epgUrl: r.epgUrl })
        publishLibrary()
        return
      }
      const library: CatalogueLibrary = { categories: r.categories, items: r.items }
      if (r.epgUrl !== undefined) library.epgUrl = r.epgUrl
      rememberMeta(library)
      const parts = splitLibrary(library)
      const at = Date.now()
      for (const p of catalogueParts) {
        accept(p, parts[p])
        if (!r.saved) void savePart(source.id, p, { ...parts[p], at, bytes: progress.received('live') })
      }
      publishLibrary()
    } catch (e) {
      if (!live()) return
      progress.end('live', -1)
      console.error('[library] live could not be loaded:', e instanceof Error ? e.message : e)
      if (!catalogueParts.some((p) => held[p])) sink.setError(loadErrorText(e))
    }
    return
  }

  // Xtream Codes: log in while the parts load (or first, on a device that never logged in).
  let loginFailed = false
  const login = client.login().then(
    (r) => {
      if (!live()) return
      rememberMeta({ categories: [], items: [], epgUrl: client.epgUrl() }, r.expires?.getTime())
    },
    (e) => {
      loginFailed = true
      if (!live()) return
      console.error('[library] login failed:', e instanceof Error ? e.message : e)
      if (!catalogueParts.some((p) => held[p])) sink.setError(loadErrorText(e))
    },
  )
  if (!meta.liveExt) {
    await login
    if (loginFailed || !live()) return
  }

  const loadPart = async (p: CataloguePart, cachedPart: CachedPart | undefined) => {
    progress.start(p, cachedPart?.bytes)
    const onBytes = (n: number) => progress.bytes(p, n)
    // The part held from the cache: a download that brings the same one is saved but not handed over again.
    const had = held[p]
    try {
      const r = await loadPartInWorker(
        { kind: 'xtream', source, part: p, liveExt: client.liveExt, known: had && librarySignature(had) },
        onBytes,
        async () => ({
          ...(await client.loadPart(p, onBytes)),
          saved: false,
        }),
      )
      if (!live()) return
      progress.end(p, 100)
      if (r.unchanged) return
      const part = { categories: r.categories, items: r.items }
      if (accept(p, part)) publishLibrary()
      if (!r.saved) void savePart(source.id, p, { ...part, at: Date.now(), bytes: progress.received(p) })
    } catch (e) {
      if (!live()) return
      progress.end(p, -1)
      console.error(`[library] ${p} could not be loaded:`, e instanceof Error ? e.message : e)
      if (p === 'live' && !held.live && !loginFailed) sink.setError(loadErrorText(e))
    }
  }

  const jobs: Promise<void>[] = [loadPart('live', cachedLive)]
  await Promise.race([jobs[0], sleep(liveHeadStartMs)])
  for (const p of ['movie', 'series'] as const) {
    jobs.push(
      cached[p].then((c) => {
        if (!live()) return
        if (!c || Date.now() - c.at >= partFreshness) return loadPart(p, c)
      }),
    )
  }
  await Promise.all(jobs)
  await login
  publishLibrary()
}
