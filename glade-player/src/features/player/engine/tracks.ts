// Track labels and the track lists of HLS and element streams.
import type Hls from 'hls.js'

let displayNames: Intl.DisplayNames | null | undefined

function languageDisplayNames(): Intl.DisplayNames | null {
  if (displayNames !== undefined) return displayNames
  const make = (langs: string[]) => new Intl.DisplayNames(langs, { type: 'language' })
  try {
    displayNames = make([navigator.language])
  } catch {
    // WebKitGTK under a "C" locale reports the language "C", which is no language tag.
    try {
      displayNames = make(['en'])
    } catch {
      displayNames = null
    }
  }
  return displayNames
}

/** Forgets the display names made (tests change the page's language). */
export function resetLanguageNames(): void {
  displayNames = undefined
}

/** The language's display name in the webview's language, or undefined. */
export function languageName(code: string | undefined): string | undefined {
  if (!code || code === 'und') return undefined
  const names = languageDisplayNames()
  if (!names) return undefined
  try {
    return names.of(code) || undefined
  } catch {
    return undefined
  }
}

export function trackLabel(name: string | undefined, lang: string | undefined, index: number): string {
  const n = (name ?? '').trim()
  if (n) return n
  return languageName(lang) ?? `Track ${index + 1}`
}

export interface AudioEntry {
  lang?: string
  codec?: string
  layout?: string
  default?: boolean
  title?: string
}

export interface SubEntry {
  lang?: string
  codec?: string
  text?: boolean
  forced?: boolean
  default?: boolean
  title?: string
}

export interface TracksJson {
  audio: AudioEntry[]
  subs: SubEntry[]
}

export function remuxTrackLabel(entry: AudioEntry & SubEntry, index: number): string {
  const base = trackLabel(entry.title, entry.lang, index)
  const extras: string[] = []
  const layout = entry.layout
  if (layout && !layout.includes('stereo') && !layout.includes('mono')) {
    const plain = layout.replace(/\([^)]*\)/g, '').trim()
    if (plain && !base.includes(plain)) extras.push(plain)
  }
  if (entry.forced) extras.push('forced')
  return extras.length ? `${base} · ${extras.join(', ')}` : base
}

export interface Choice {
  list: { id: number; label: string }[]
  sel: number
}

export const emptyChoice: Choice = { list: [], sel: -1 }

interface AudioTrackLike {
  label: string
  language: string
  enabled: boolean
}

type WithAudio = HTMLMediaElement & { audioTracks?: ArrayLike<AudioTrackLike> }

function isSubtitleTrack(t: TextTrack): boolean {
  return t.kind === 'subtitles' || t.kind === 'captions'
}

export function trackLists(
  el: HTMLMediaElement,
  hls: Hls | null | undefined,
  ignored: ReadonlySet<TextTrack>,
): { audio: Choice; subs: Choice } {
  if (hls) {
    return {
      audio: {
        list: hls.audioTracks.map((t, i) => ({ id: i, label: trackLabel(t.name, t.lang, i) })),
        sel: hls.audioTrack,
      },
      subs: {
        list: hls.subtitleTracks.map((t, i) => ({ id: i, label: trackLabel(t.name, t.lang, i) })),
        sel: hls.subtitleDisplay ? hls.subtitleTrack : -1,
      },
    }
  }
  const audio: Choice = { list: [], sel: -1 }
  const at = (el as WithAudio).audioTracks
  if (at) {
    for (let i = 0; i < at.length; i++) {
      audio.list.push({ id: i, label: trackLabel(at[i].label, at[i].language, i) })
      if (at[i].enabled && audio.sel < 0) audio.sel = i
    }
  }
  const subs: Choice = { list: [], sel: -1 }
  const tt = el.textTracks
  for (let i = 0; i < tt.length; i++) {
    const t = tt[i]
    if (!isSubtitleTrack(t) || ignored.has(t)) continue
    subs.list.push({ id: i, label: trackLabel(t.label, t.language, i) })
    if (t.mode === 'showing') subs.sel = i
  }
  return { audio, subs }
}

export function selectAudioTrack(el: HTMLMediaElement, hls: Hls | null | undefined, id: number): void {
  if (hls) {
    hls.audioTrack = id
    return
  }
  const at = (el as WithAudio).audioTracks
  if (!at) return
  for (let i = 0; i < at.length; i++) at[i].enabled = i === id
}

/** Shows the subtitle track at position id (-1: none); tracks that the lists ignore are left alone. */
export function selectTextTrack(
  el: HTMLMediaElement,
  hls: Hls | null | undefined,
  id: number,
  ignored: ReadonlySet<TextTrack> = new Set(),
): void {
  if (hls) {
    hls.subtitleDisplay = id >= 0
    hls.subtitleTrack = id
    return
  }
  const tt = el.textTracks
  for (let i = 0; i < tt.length; i++) {
    const t = tt[i]
    if (!isSubtitleTrack(t) || ignored.has(t)) continue
    t.mode = i === id ? 'showing' : 'disabled'
  }
}
