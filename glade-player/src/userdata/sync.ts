// The service row of the user's synchronised data (table "user_data"): read, and the conditional write that never
// overwrites what it has not merged.

import type { SupabaseClient } from '@supabase/supabase-js'

import { deepEqual, isSyncable, isValidSource, mergeUserData, type SyncedData, type UserData } from './userData'

const columns = 'favorites, favorites_changed, progress, progress_cleared, sources, sources_updated, updated_at'
export const maxWriteRounds = 3

export interface SyncedRow {
  userId: string
  version: string
  data: SyncedData
}

function map<T>(v: unknown): Record<string, T> {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, T>) : {}
}
function time(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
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
      favorites: map(row.favorites),
      favoritesChanged: map(row.favorites_changed),
      progress: map(row.progress),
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
