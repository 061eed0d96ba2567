// The playlist cache: IndexedDB database "velvetcast", store "playlists", one record per source and part.

import type { CatalogueCategory, CatalogueItem, CataloguePart } from '../catalogue/types'

export interface PlaylistMeta {
  expires?: number
  timezone?: string
  liveExt?: string
  streams?: number
  epgUrl?: string
}

export interface CachedPart {
  categories: CatalogueCategory[]
  items: CatalogueItem[]
  at: number
  bytes?: number
}

const dbName = 'velvetcast'
const storeName = 'playlists'

export function openCache(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(dbName, 1)
    req.onupgradeneeded = () => {
      const db = req.result
      if (!db.objectStoreNames.contains(storeName)) db.createObjectStore(storeName)
    }
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(req.error)
    req.onblocked = () => reject(new Error('playlist cache blocked'))
  })
}

/** One request in its own connection and transaction; a write settles when its transaction has committed. */
export async function cacheRequest<T>(
  mode: IDBTransactionMode,
  request: (store: IDBObjectStore) => IDBRequest<T>,
): Promise<T> {
  const db = await openCache()
  try {
    return await new Promise<T>((resolve, reject) => {
      const tx = db.transaction(storeName, mode)
      const req = request(tx.objectStore(storeName))
      // A write counts once its transaction has committed: a worker that reports a saved part is ended right
      // after, and that would abort a transaction still in flight.
      if (mode === 'readonly') req.onsuccess = () => resolve(req.result)
      else tx.oncomplete = () => resolve(req.result)
      req.onerror = () => reject(req.error)
      tx.onabort = () => reject(tx.error ?? new Error('playlist cache transaction aborted'))
    })
  } finally {
    db.close()
  }
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

export async function loadMeta(sourceId: string): Promise<PlaylistMeta | undefined> {
  try {
    const v = await cacheRequest('readonly', (s) => s.get(`${sourceId}:meta`))
    return isRecord(v) ? (v as PlaylistMeta) : undefined
  } catch {
    return undefined
  }
}

export async function saveMeta(sourceId: string, meta: PlaylistMeta): Promise<void> {
  try {
    await cacheRequest('readwrite', (s) => s.put(meta, `${sourceId}:meta`))
  } catch {
    // a lost write only costs a download later
  }
}

export async function readPart(sourceId: string, part: CataloguePart): Promise<CachedPart | undefined> {
  try {
    const v = await cacheRequest('readonly', (s) => s.get(`${sourceId}:${part}`))
    // a record of another shape counts as nothing cached
    if (!isRecord(v) || !Array.isArray(v.items) || !Array.isArray(v.categories)) return undefined
    return v as unknown as CachedPart
  } catch {
    return undefined
  }
}

export async function savePart(sourceId: string, part: CataloguePart, record: CachedPart): Promise<void> {
  try {
    await cacheRequest('readwrite', (s) => s.put(record, `${sourceId}:${part}`))
  } catch {
    // ignored, as for saveMeta
  }
}

/** Deletes the records of the old layout, keyed by a bare source id. */
export async function dropLegacyEntries(): Promise<void> {
  try {
    const keys = await cacheRequest('readonly', (s) => s.getAllKeys())
    for (const key of keys) {
      if (typeof key === 'string' && !key.includes(':')) {
        try {
          await cacheRequest('readwrite', (s) => s.delete(key))
        } catch {
          // next key
        }
      }
    }
  } catch {
    // no cache
  }
}

export async function dropSourceCache(sourceId: string): Promise<void> {
  for (const key of [
    sourceId,
    `${sourceId}:file`,
    `${sourceId}:meta`,
    `${sourceId}:live`,
    `${sourceId}:movie`,
    `${sourceId}:series`,
  ]) {
    try {
      await cacheRequest('readwrite', (s) => s.delete(key))
    } catch {
      // each on its own
    }
  }
}

const recordKinds = new Set(['meta', 'live', 'movie', 'series', 'file'])

/**
 * Deletes the records of playlists that are gone (removed on another device, dropped by a merge, or discarded
 * with another user's data): every "<id>:<kind>" key whose id is not among `keep`.
 */
export async function dropOrphanEntries(keep: Iterable<string>): Promise<void> {
  const ids = new Set(keep)
  let keys: IDBValidKey[]
  try {
    keys = await cacheRequest('readonly', (s) => s.getAllKeys())
  } catch {
    return
  }
  for (const key of keys) {
    if (typeof key !== 'string') continue
    const at = key.lastIndexOf(':')
    if (at < 0 || !recordKinds.has(key.slice(at + 1)) || ids.has(key.slice(0, at))) continue
    try {
      await cacheRequest('readwrite', (s) => s.delete(key))
    } catch {
      // next key
    }
  }
}

/**
 * The whole text of an M3U file playlist, kept here under "<id>:file" and not in the user-data record (local
 * storage holds only a few megabytes per value). Removed with the playlist's other records by `dropSourceCache`.
 */
export async function saveFileText(sourceId: string, text: string): Promise<void> {
  await cacheRequest('readwrite', (s) => s.put(text, `${sourceId}:file`))
}

/** The text saved by `saveFileText`, or undefined (also when the cache cannot be read). */
export async function loadFileText(sourceId: string): Promise<string | undefined> {
  try {
    const v = await cacheRequest('readonly', (s) => s.get(`${sourceId}:file`))
    return typeof v === 'string' ? v : undefined
  } catch {
    return undefined
  }
}
