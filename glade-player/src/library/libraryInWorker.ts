// The library job from the page: run in the playlist worker, or on the page's own thread when there is no worker.

import type { CatalogueCategory, CatalogueItem, CataloguePart, OnBytes } from '../catalogue/types'
import { absoluteHelper } from '../helper/helper'
import { readPart, type CachedPart } from './cache'
import type { LibraryJob, LibraryMessage } from './libraryJob'
import { sleep } from './sleep'
import { runWorkerJob } from './workerJob'

export const cachedReadLimitMs = 20_000

export interface WorkerResult {
  categories: CatalogueCategory[]
  items: CatalogueItem[]
  epgUrl?: string
  saved: boolean
  at?: number
  bytes?: number
  none?: boolean
  /** the download matched the job's `known` signature and came without items */
  unchanged?: boolean
}

type DistributiveOmit<T, K extends PropertyKey> = T extends unknown ? Omit<T, K> : never
type JobWithoutHelper = DistributiveOmit<LibraryJob, 'helper'>
type LoadJob = DistributiveOmit<Extract<LibraryJob, { kind: 'xtream' | 'm3u' }>, 'helper' | 'save'>

export function runLibraryWorker(
  job: JobWithoutHelper,
  onBytes: OnBytes | undefined,
  fallback: () => Promise<WorkerResult>,
): Promise<WorkerResult> {
  const items: CatalogueItem[] = []
  return runWorkerJob<LibraryMessage, WorkerResult>({
    start: () => new Worker(new URL('./libraryWorker.ts', import.meta.url), { type: 'module' }),
    job: { ...job, helper: absoluteHelper() },
    take: (m) => {
      if ('items' in m) {
        for (const item of m.items) items.push(item)
        return true
      }
      if ('bytes' in m) onBytes?.(m.bytes)
      return false
    },
    result: (m) => {
      const out: WorkerResult = { categories: m.categories, items, saved: m.saved }
      if (m.epgUrl !== undefined) out.epgUrl = m.epgUrl
      if (m.at !== undefined) out.at = m.at
      if (m.bytes !== undefined) out.bytes = m.bytes
      if (m.none) out.none = true
      if (m.unchanged) out.unchanged = true
      return out
    },
    notStarted: fallback,
    failed: fallback,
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
