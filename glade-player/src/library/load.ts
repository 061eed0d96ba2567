// Loading the active source: the cached copy first, then the provider in the background through the playlist
// worker, with progress, the cache kept up to date and the guide started once its address is known.

import type { GuideMessage } from '../catalogue/guide'
import { loadSource } from '../catalogue/source'
import {
  catalogueParts,
  type CatalogueCategory,
  type CatalogueItem,
  type CatalogueLibrary,
  type CataloguePart,
  type GuideMap,
  type OnBytes,
  type PlaylistSource,
} from '../catalogue/types'
import { XtreamClient } from '../catalogue/xtream'
import { loadMeta, readPart, saveMeta, savePart, type CachedPart, type PlaylistMeta } from './cache'
import { absoluteHelper, fetchViaHelper, setMaxConnections } from '../helper/helper'
import type { LibraryJob, LibraryMessage } from './libraryJob'
import { librarySignature, splitLibrary, type LibraryPart } from './parts'

export const cachedReadLimitMs = 20_000
export const liveHeadStartMs = 1_000
export const partFreshness = 21_600_000
export const partSizeEstimates: Record<CataloguePart, number> = {
  live: 3_000_000,
  movie: 30_000_000,
  series: 60_000_000,
}
export const progressEveryMs = 100
export const guideBeforeMs = 86_400_000
export const guideAfterMs = 172_800_000

// ---- the playlist worker, page side ----

export interface WorkerResult {
  categories: CatalogueCategory[]
  items: CatalogueItem[]
  epgUrl?: string
  saved: boolean
  at?: number
  bytes?: number
  none?: boolean
}

type DistributiveOmit<T, K extends PropertyKey> = T extends unknown ? Omit<T, K> : never
type JobWithoutHelper = DistributiveOmit<LibraryJob, 'helper'>
type LoadJob = DistributiveOmit<Extract<LibraryJob, { kind: 'xtream' | 'm3u' }>, 'helper' | 'save'>

export function runLibraryWorker(
  job: JobWithoutHelper,
  onBytes: OnBytes | undefined,
  fallback: () => Promise<WorkerResult>,
): Promise<WorkerResult> {
  return new Promise<WorkerResult>((resolve, reject) => {
    let worker: Worker
    try {
      worker = new Worker(new URL('./libraryWorker.ts', import.meta.url), { type: 'module' })
    } catch {
      fallback().then(resolve, reject)
      return
    }
    const items: CatalogueItem[] = []
    let settled = false
    worker.onmessage = (e: MessageEvent<LibraryMessage>) => {
      const m = e.data
      if (settled || typeof m !== 'object' || m === null) return
      if (!('ok' in m)) {
        if ('items' in m) {
          for (const item of m.items) items.push(item)
          setTimeout(() => worker.postMessage('next'), 0)
        } else if ('bytes' in m) {
          onBytes?.(m.bytes)
        }
        return
      }
      settled = true
      worker.terminate()
      if (m.ok) {
        const out: WorkerResult = { categories: m.categories, items, saved: m.saved }
        if (m.epgUrl !== undefined) out.epgUrl = m.epgUrl
        if (m.at !== undefined) out.at = m.at
        if (m.bytes !== undefined) out.bytes = m.bytes
        if (m.none) out.none = true
        resolve(out)
      } else {
        reject(new Error(m.error))
      }
    }
    worker.onerror = (ev: ErrorEvent) => {
      ev.preventDefault()
      if (settled) return
      settled = true
      worker.terminate()
      fallback().then(resolve, reject)
    }
    worker.postMessage({ ...job, helper: absoluteHelper() })
  })
}

export function loadPartInWorker(
  job: LoadJob,
  onBytes: OnBytes | undefined,
  fallback: () => Promise<WorkerResult>,
  save = true,
): Promise<WorkerResult> {
  return runLibraryWorker({ ...job, save } as JobWithoutHelper, onBytes, fallback)
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

/** The cached copy of one part, or nothing when there is none or reading it takes too long. */
export async function readCachedPart(sourceId: string, part: CataloguePart): Promise<CachedPart | undefined> {
  const none: WorkerResult = { categories: [], items: [], saved: true, none: true }
  const read = runLibraryWorker({ kind: 'cached', sourceId, part }, undefined, async () => {
    const rec = await readPart(sourceId, part)
    return rec ? { categories: rec.categories, items: rec.items, saved: true, at: rec.at, bytes: rec.bytes } : none
  }).catch(() => none)
  const r = await Promise.race([read, sleep(cachedReadLimitMs).then(() => undefined)])
  if (!r || r.none) return undefined
  const out: CachedPart = { categories: r.categories, items: r.items, at: r.at ?? 0 }
  if (r.bytes !== undefined) out.bytes = r.bytes
  return out
}

// ---- the guide worker, page side ----

export function loadGuide(url: string, abortSignal?: AbortSignal): Promise<GuideMap> {
  return new Promise<GuideMap>((resolve, reject) => {
    if (abortSignal?.aborted) {
      reject(new Error('The guide load was stopped.'))
      return
    }
    let worker: Worker
    try {
      worker = new Worker(new URL('./epgWorker.ts', import.meta.url), { type: 'module' })
    } catch (e) {
      reject(e)
      return
    }
    const map: GuideMap = new Map()
    const stop = () => {
      worker.terminate()
      reject(new Error('The guide load was stopped.'))
    }
    abortSignal?.addEventListener('abort', stop, { once: true })
    const finish = () => {
      worker.terminate()
      abortSignal?.removeEventListener('abort', stop)
    }
    worker.onmessage = (e: MessageEvent<GuideMessage>) => {
      const m = e.data
      if ('entries' in m) {
        for (const [channel, list] of m.entries) map.set(channel, list)
        setTimeout(() => worker.postMessage('next'), 0)
        return
      }
      finish()
      if (m.ok) resolve(map)
      else reject(new Error(m.error))
    }
    worker.onerror = (ev: ErrorEvent) => {
      ev.preventDefault()
      finish()
      reject(new Error(ev.message || 'The TV guide could not be read.'))
    }
    const now = Date.now()
    worker.postMessage({ url, helper: absoluteHelper(), from: now - guideBeforeMs, to: now + guideAfterMs })
  })
}

// ---- errors ----

const networkWords = ['load failed', 'failed to fetch', 'networkerror', 'network request failed']

export function loadErrorText(error: unknown): string {
  const message = error instanceof Error ? error.message : error == null ? '' : String(error)
  const lower = message.toLowerCase()
  if (networkWords.some((w) => lower.includes(w)))
    return "Couldn't reach your provider. Check your internet connection; it will try again by itself."
  return message || 'Something went wrong.'
}

// ---- progress ----

export interface LoadProgress {
  overall: number
  part: Partial<Record<CataloguePart, number>>
}

interface PartProgress {
  bytes: number
  expected?: number
  end?: 100 | -1
}

export class ProgressTracker {
  parts = new Map<CataloguePart, PartProgress>()
  private timer: ReturnType<typeof setTimeout> | undefined

  constructor(private publish: (p: LoadProgress) => void) {}

  start(p: CataloguePart, expected?: number): void {
    this.parts.set(p, { bytes: 0, expected: expected && expected > 0 ? expected : undefined })
    this.changed()
  }

  bytes(p: CataloguePart, n: number): void {
    const s = this.parts.get(p)
    if (!s) return
    s.bytes = n
    this.changed()
  }

  end(p: CataloguePart, state: 100 | -1): void {
    const s = this.parts.get(p) ?? { bytes: 0 }
    s.end = state
    this.parts.set(p, s)
    this.changed()
  }

  received(p: CataloguePart): number | undefined {
    const s = this.parts.get(p)
    return s && s.bytes > 0 ? s.bytes : undefined
  }

  partPercent(p: CataloguePart): number {
    const s = this.parts.get(p)
    if (!s) return 0
    if (s.end !== undefined) return s.end
    const raw = s.expected
      ? (s.bytes / s.expected) * 100
      : (1 - Math.exp(-s.bytes / partSizeEstimates[p])) * 100
    return Math.min(99, Math.round(raw))
  }

  snapshot(): LoadProgress {
    let weight = 0
    let sum = 0
    const part: LoadProgress['part'] = {}
    for (const p of catalogueParts) {
      const s = this.parts.get(p)
      if (!s) continue
      const pct = this.partPercent(p)
      part[p] = pct
      const w = s.expected ?? partSizeEstimates[p]
      weight += w
      sum += w * Math.max(0, pct)
    }
    return { overall: weight ? Math.min(99, Math.round(sum / weight)) : 0, part }
  }

  stop(): void {
    if (this.timer !== undefined) clearTimeout(this.timer)
    this.timer = undefined
  }

  private changed(): void {
    if (this.timer !== undefined) return
    this.timer = setTimeout(() => {
      this.timer = undefined
      this.publish(this.snapshot())
    }, progressEveryMs)
  }
}

// ---- the library of the active source ----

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
      const r =
        source.kind === 'm3u' ? await loadPartInWorker({ kind: 'm3u', source }, onBytes, mainThread) : await mainThread()
      if (!live()) return
      progress.end('live', 100)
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
    try {
      const r = await loadPartInWorker({ kind: 'xtream', source, part: p, liveExt: client.liveExt }, onBytes, async () => ({
        ...(await client.loadPart(p, onBytes)),
        saved: false,
      }))
      if (!live()) return
      progress.end(p, 100)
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
