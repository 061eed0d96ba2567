// The player's remembered preferences, in local storage under "velvetcast.player.v1" (through the user data's
// storage wrapper, whose failures are silent).
import { localStore, type KeyValueStore } from '../../userdata/localStore'

export const playerPrefsKey = 'velvetcast.player.v1'

export interface PlayerPrefs {
  volume: number
  muted: boolean
  fit: 'contain' | 'cover' | 'fill'
  audioLang: string
  subLang: string
  subSize: 's' | 'm' | 'l'
  subBg: 'shadow' | 'box'
  onlineLang: string
}

export const defaultPrefs: PlayerPrefs = {
  volume: 1,
  muted: false,
  fit: 'contain',
  audioLang: '',
  subLang: '',
  subSize: 'm',
  subBg: 'shadow',
  onlineLang: '',
}

function text12(v: unknown): string {
  return typeof v === 'string' ? v.slice(0, 12) : ''
}

function oneOf<T extends string>(v: unknown, allowed: readonly T[], fallback: T): T {
  return allowed.includes(v as T) ? (v as T) : fallback
}

/** The defaults overlaid with a stored object, every field validated. */
export function validPrefs(stored: unknown): PlayerPrefs {
  const s = stored && typeof stored === 'object' ? (stored as Record<string, unknown>) : {}
  const o = { ...defaultPrefs, ...s } as Record<string, unknown>
  const volume = typeof o.volume === 'number' && !Number.isNaN(o.volume) ? Math.min(1, Math.max(0, o.volume)) : 0
  return {
    volume,
    muted: !!o.muted,
    fit: oneOf(o.fit, ['contain', 'cover', 'fill'] as const, 'contain'),
    audioLang: text12(o.audioLang),
    subLang: text12(o.subLang),
    subSize: oneOf(o.subSize, ['s', 'm', 'l'] as const, 'm'),
    subBg: oneOf(o.subBg, ['shadow', 'box'] as const, 'shadow'),
    onlineLang: text12(o.onlineLang),
  }
}

export function loadPlayerPrefs(store: KeyValueStore = localStore): PlayerPrefs {
  const raw = store.get(playerPrefsKey)
  if (raw === null) return { ...defaultPrefs }
  try {
    return validPrefs(JSON.parse(raw))
  } catch {
    return { ...defaultPrefs }
  }
}

export function savePlayerPrefs(prefs: PlayerPrefs, store: KeyValueStore = localStore): void {
  store.set(playerPrefsKey, JSON.stringify(prefs))
}
