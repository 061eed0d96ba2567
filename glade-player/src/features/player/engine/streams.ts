// Which engine plays a stream, and the helper addresses the engines ask for.
import { activeMaxConnections, helperBase, helperRoute } from '../../../helper/helper'

export type StreamKind = 'hls' | 'ts' | 'file'

function pathOf(url: string): string {
  return url.split('?')[0].toLowerCase()
}

export function streamKind(url: string): StreamKind {
  const path = pathOf(url)
  if (path.endsWith('.m3u8')) return 'hls'
  if (path.endsWith('.ts') || path.includes('/live/')) return 'ts'
  return 'file'
}

/** Asks the helper to fetch a film's ends before the user presses play (fire and forget). */
export function warmUp(url: string): void {
  const warm = helperRoute('warm')
  const max = activeMaxConnections
  if (!warm || max === undefined || max <= 2 || !/^https?:\/\//i.test(url)) return
  fetch(`${warm}?url=${encodeURIComponent(url)}`).catch(() => {})
}

// Name sent to the helper and codec string tested, in this order.
const audioCodecs: [string, string][] = [
  ['aac', 'mp4a.40.2'],
  ['ac3', 'ac-3'],
  ['eac3', 'ec-3'],
  ['mp3', 'mp4a.6B'],
  ['flac', 'flac'],
]

interface TypeTester {
  isTypeSupported(type: string): boolean
}

/** "&snd=<accepted names>" when the source class accepts some but not all of the audio codecs, else "". */
export function codecQueryFor(cls: TypeTester | undefined): string {
  if (!cls) return ''
  const ok = audioCodecs.filter(([, codec]) => {
    try {
      return cls.isTypeSupported(`audio/mp4; codecs="${codec}"`)
    } catch {
      return false
    }
  })
  if (ok.length === 0 || ok.length === audioCodecs.length) return ''
  return `&snd=${ok.map(([name]) => name).join(',')}`
}

let codecQuery: string | undefined

/** The audio codec query, computed once per page (ManagedMediaSource preferred for the test). */
export function audioCodecQuery(): string {
  if (codecQuery === undefined) {
    const g = globalThis as { ManagedMediaSource?: TypeTester; MediaSource?: TypeTester }
    codecQuery = codecQueryFor(g.ManagedMediaSource ?? g.MediaSource)
  }
  return codecQuery
}

const convertible = /\.(mkv|avi|flv|mp4|m4v|mov)$/

/** The conversion address of a container file, or undefined. */
export function remuxUrl(url: string): string | undefined {
  if (!helperBase() || !convertible.test(pathOf(url))) return undefined
  let out = `${helperRoute('remux')}?url=${encodeURIComponent(url)}`
  if (activeMaxConnections !== undefined) out += `&p=${activeMaxConnections}`
  return out + audioCodecQuery()
}

export type MediaSourceClass = typeof MediaSource

/** The standard MediaSource, else ManagedMediaSource, else undefined. */
export function mediaSourceClass(): MediaSourceClass | undefined {
  const g = globalThis as { ManagedMediaSource?: MediaSourceClass; MediaSource?: MediaSourceClass }
  return g.MediaSource ?? g.ManagedMediaSource
}
