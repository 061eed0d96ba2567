// The service row of the user's synchronised data (table "user_data"): read, and the conditional write that never
// overwrites what it has not merged.

import type { SupabaseClient } from '@supabase/supabase-js'

import {
  deepEqual,
  isSyncable,
  isValidSource,
  mergeUserData,
  type ProgressEntry,
  type SyncedData,
  type UserData,
} from './userData'

const columns = 'favorites, favorites_changed, progress, progress_cleared, sources, sources_updated, updated_at'
export const maxWriteRounds = 3

export interface SyncedRow {
  userId: string
  version: string
  data: SyncedData
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}
function isNumber(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v)
}
function time(v: unknown): number {
  return isNumber(v) ? v : 0
}

/**
 * The entries of a map of the row, each checked on its own: `read` gives an entry's value, or nothing when it is
 * malformed, and a malformed entry is dropped; a value that is not a map reads as empty. A "__proto__" key is
 * dropped too: a plain map cannot hold it as an entry of its own.
 */
function entries<T>(v: unknown, read: (entry: unknown) => T | undefined): Record<string, T> {
  const out: Record<string, T> = {}
  if (!isObject(v)) return out
  for (const [key, entry] of Object.entries(v)) {
    const value = key === '__proto__' ? undefined : read(entry)
    if (value !== undefined) out[key] = value
  }
  return out
}

/** A favourite list: a list, of which only the item ids (texts) are kept. */
function idList(v: unknown): string[] | undefined {
  return Array.isArray(v) ? v.filter((id): id is string => typeof id === 'string') : undefined
}

function changeTimes(v: unknown): Record<string, number> | undefined {
  return isObject(v) ? entries(v, (t) => (isNumber(t) ? t : undefined)) : undefined
}

function progressEntry(v: unknown): ProgressEntry | undefined {
  if (!isObject(v)) return undefined
  const valid = isNumber(v.position) && isNumber(v.duration) && isNumber(v.updated) && typeof v.name === 'string'
  return valid ? (v as unknown as ProgressEntry) : undefined
}

export async function readSynced(sb: SupabaseClient): Promise<SyncedRow> {
  const { data: auth } = await sb.auth.getSession()
  const userId = auth.session?.user.id
  if (!userId) throw new Error('Not signed in.')
  const { data, error } = await sb.from('user_data').select(columns).eq('user_id', userId).maybeSingle()
  if (error) throw new Error(error.message)
  if (!data) throw new Error('Could not read your synced data.')
  const row = data as Record<string, unknown>
  return {
    userId,
    version: String(row.updated_at),
    data: {
      favorites: entries(row.favorites, idList),
      favoritesChanged: entries(row.favorites_changed, changeTimes),
      progress: entries(row.progress, progressEntry),
      progressCleared: time(row.progress_cleared),
      sources: Array.isArray(row.sources) ? row.sources.filter(isValidSource) : [],
      sourcesUpdated: time(row.sources_updated),
    },
  }
}

export async function loadSynced(sb: SupabaseClient): Promise<SyncedData> {
  return (await readSynced(sb)).data
}

export async function pushSynced(sb: SupabaseClient, data: UserData | SyncedData): Promise<SyncedData> {
  for (let round = 0; round < maxWriteRounds; round++) {
    const { userId, version, data: remote } = await readSynced(sb)
    const merged = mergeUserData(data, remote)
    const sources = merged.sources.filter(isSyncable)
    if (deepEqual({ ...merged, sources }, remote)) return remote
    const { data: rows, error } = await sb
      .from('user_data')
      .update({
        favorites: merged.favorites,
        favorites_changed: merged.favoritesChanged,
        progress: merged.progress,
        progress_cleared: merged.progressCleared,
        sources,
        sources_updated: merged.sourcesUpdated,
        updated_at: new Date().toISOString(),
      })
      .eq('user_id', userId)
      .eq('updated_at', version)
      .select('user_id')
    if (error) throw new Error(error.message)
    if (rows && rows.length > 0) return merged
  }
  throw new Error('Your synced data kept changing on another device.')
}
