// The user's own data (playlists, favourites, watch progress), its local record and the rules that merge two
// copies of it.

import type { PlaylistSource } from '../catalogue/types'
import type { KeyValueStore } from './localStore'

export const userDataKey = 'glade.user.v1'

export interface ProgressEntry {
  position: number
  duration: number
  updated: number
  name: string
}

export interface SyncedData {
  favorites: Record<string, string[]>
  favoritesChanged: Record<string, Record<string, number>>
  progress: Record<string, ProgressEntry>
  progressCleared: number
  sources: PlaylistSource[]
  sourcesUpdated: number
}

export interface UserData extends SyncedData {
  owner?: string
  activeSourceId?: string
  /** This device has pulled the account's data at least once (never leaves the device). */
  pulled?: boolean
}

export function emptyUserData(owner?: string): UserData {
  return {
    sources: [],
    sourcesUpdated: 0,
    favorites: {},
    favoritesChanged: {},
    progress: {},
    progressCleared: 0,
    owner,
    pulled: false,
  }
}

export function syncedFields(data: SyncedData): SyncedData {
  const { favorites, favoritesChanged, progress, progressCleared, sources, sourcesUpdated } = data
  return { favorites, favoritesChanged, progress, progressCleared, sources, sourcesUpdated }
}

/** A file playlist's record as kept on the device: its text lives in the playlist cache, not in local storage. */
function withoutFileText(source: PlaylistSource): PlaylistSource {
  if (source.kind !== 'm3u-file' || source.text === undefined) return source
  const { text: _text, ...rest } = source
  void _text
  return rest
}

/**
 * The stored record of this device. A copy of another user keeps only this device's file playlists (they never
 * leave the device and could not be had again); the rest is that user's and is not shown to this one.
 */
export function loadUserData(store: KeyValueStore, owner?: string): UserData {
  const defaults = emptyUserData(owner)
  const text = store.get(userDataKey)
  if (!text) return defaults
  let stored: unknown
  try {
    stored = JSON.parse(text)
  } catch {
    return defaults
  }
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return defaults
  const data = { ...defaults, ...(stored as Partial<UserData>) }
  if (owner !== undefined && data.owner !== undefined && data.owner !== owner) {
    const files = Array.isArray(data.sources) ? data.sources.filter((s) => s && s.kind === 'm3u-file') : []
    return { ...defaults, sources: files }
  }
  return { ...data, owner: owner ?? data.owner }
}

/** Saves the record; false when the storage refused it. File texts are never part of it. */
export function saveUserData(store: KeyValueStore, data: UserData): void {
  store.set(userDataKey, JSON.stringify({ ...data, sources: data.sources.map(withoutFileText) }))
}

export function sourceKey(source: PlaylistSource): string {
  if (source.kind === 'xtream')
    return `x:${(source.server ?? '').replace(/\/+$/, '').toLowerCase()}|${source.username ?? ''}`
  if (source.kind === 'm3u') return `u:${source.url ?? ''}`
  return `f:${source.name}`
}

export function isSyncable(source: PlaylistSource): boolean {
  return source.kind !== 'm3u-file'
}

export function isValidSource(record: unknown): record is PlaylistSource {
  if (typeof record !== 'object' || record === null || Array.isArray(record)) return false
  const r = record as Record<string, unknown>
  if (typeof r.id !== 'string' || typeof r.name !== 'string') return false
  if (r.kind === 'xtream')
    return typeof r.server === 'string' && typeof r.username === 'string' && typeof r.password === 'string'
  if (r.kind === 'm3u') return typeof r.url === 'string'
  return false
}

export function toggleFavorite(data: UserData, listKey: string, itemId: string, time = Date.now()): UserData {
  const list = data.favorites[listKey] ?? []
  const next = list.includes(itemId) ? list.filter((id) => id !== itemId) : [...list, itemId]
  return {
    ...data,
    favorites: { ...data.favorites, [listKey]: next },
    favoritesChanged: { ...data.favoritesChanged, [listKey]: { ...data.favoritesChanged[listKey], [itemId]: time } },
  }
}

export function clearProgress(data: UserData, time = Date.now()): UserData {
  return { ...data, progress: {}, progressCleared: time }
}

export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  if (Array.isArray(a) !== Array.isArray(b)) return false
  const ka = Object.keys(a)
  const kb = Object.keys(b)
  if (ka.length !== kb.length) return false
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k)) return false
    if (!deepEqual((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false
  }
  return true
}

function mergeFavorites(local: SyncedData, remote: SyncedData) {
  const favorites: Record<string, string[]> = {}
  const favoritesChanged: Record<string, Record<string, number>> = {}
  const keys = new Set([
    ...Object.keys(local.favorites),
    ...Object.keys(local.favoritesChanged),
    ...Object.keys(remote.favorites),
    ...Object.keys(remote.favoritesChanged),
  ])
  for (const key of keys) {
    const lList = local.favorites[key]
    const rList = remote.favorites[key]
    const lTimes = local.favoritesChanged[key] ?? {}
    const rTimes = remote.favoritesChanged[key] ?? {}
    const candidates: string[] = []
    for (const id of [...(lList ?? []), ...(rList ?? [])]) if (!candidates.includes(id)) candidates.push(id)
    const kept = candidates.filter((id) => {
      const lt = lTimes[id] ?? 0
      const rt = rTimes[id] ?? 0
      if (lt === rt) return true
      return (lt > rt ? lList : rList)?.includes(id) ?? false
    })
    if (kept.length > 0 || lList !== undefined || rList !== undefined) favorites[key] = kept
    const times: Record<string, number> = {}
    for (const id of new Set([...Object.keys(lTimes), ...Object.keys(rTimes)]))
      times[id] = Math.max(lTimes[id] ?? 0, rTimes[id] ?? 0)
    if (Object.keys(times).length > 0) favoritesChanged[key] = times
  }
  return { favorites, favoritesChanged }
}

function mergeProgress(local: SyncedData, remote: SyncedData) {
  const progressCleared = Math.max(local.progressCleared, remote.progressCleared)
  const progress: Record<string, ProgressEntry> = {}
  for (const [key, entry] of Object.entries(local.progress)) if (entry.updated > progressCleared) progress[key] = entry
  for (const [key, entry] of Object.entries(remote.progress)) {
    if (entry.updated <= progressCleared) continue
    const mine = progress[key]
    if (!mine || entry.updated >= mine.updated) progress[key] = entry
  }
  return { progress, progressCleared }
}

/**
 * Merges the local and the remote copy. Playlists follow the later `sourcesUpdated`; until this device has pulled
 * once (`pulled` of the local data is false) they merge as if both times were equal, so that a playlist added
 * before the first pull cannot replace the account's list on every device.
 */
export function mergeUserData(local: SyncedData & { pulled?: boolean }, remote: SyncedData): SyncedData {
  const { favorites, favoritesChanged } = mergeFavorites(local, remote)
  const { progress, progressCleared } = mergeProgress(local, remote)
  const localSync = local.sources.filter(isSyncable)
  const remoteSync = remote.sources.filter(isSyncable)
  const firstPull = local.pulled === false
  let synced: PlaylistSource[]
  if (!firstPull && remote.sourcesUpdated > local.sourcesUpdated) synced = remoteSync
  else if (!firstPull && local.sourcesUpdated > remote.sourcesUpdated) synced = localSync
  else {
    const keys = new Set(localSync.map(sourceKey))
    synced = [...localSync, ...remoteSync.filter((s) => !keys.has(sourceKey(s)))]
  }
  const merged: SyncedData = {
    favorites,
    favoritesChanged,
    progress,
    progressCleared,
    sources: [...synced, ...local.sources.filter((s) => !isSyncable(s))],
    sourcesUpdated: Math.max(local.sourcesUpdated, remote.sourcesUpdated),
  }
  for (const field of Object.keys(merged) as (keyof SyncedData)[]) {
    if (deepEqual(merged[field], local[field])) (merged as unknown as Record<string, unknown>)[field] = local[field]
  }
  return merged
}

/**
 * The local data with the remote copy merged in, and the playlist in use chosen again; the local data itself when
 * nothing changes. `pulled` marks a merge of a successful pull.
 */
export function applySynced(local: UserData, remote: SyncedData, pulled = false): UserData {
  const merged = mergeUserData(local, remote)
  const active = local.sources.find((s) => s.id === local.activeSourceId)
  const chosen =
    merged.sources.find((s) => s.id === local.activeSourceId) ??
    (active ? merged.sources.find((s) => sourceKey(s) === sourceKey(active)) : undefined) ??
    merged.sources[0]
  const next: UserData = { ...local, ...merged, activeSourceId: chosen?.id }
  if (pulled) next.pulled = true
  if (next.activeSourceId === undefined) delete next.activeSourceId
  const fields = new Set([...Object.keys(next), ...Object.keys(local)]) as Set<keyof UserData>
  for (const f of fields) if (next[f] !== local[f]) return next
  return local
}
