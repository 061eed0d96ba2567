// The conversion client: reads the helper's conversion route (fragmented MP4) into a media source, keeps a bounded
// window of buffered data around the playing position, restarts on seeks and audio switches, and polls the
// subtitle route for the stream's text.
import { subtitleAddress } from '../../../helper/helper'
import { mediaSourceClass } from './streams'
import { addCue, removeAllCues, SubtitleReader } from './subtitleText'
import { TrackEnds } from './trackEnds'
import type { TracksJson } from './tracks'

export const standardWindows = { ahead: 90, behind: 60, queued: 8 * 1024 * 1024 }
export const managedWindows = { ahead: 30, behind: 15, queued: 2 * 1024 * 1024 }
export const pieceSeconds = 30
const pollMs = 1500
const stepMs = 500
const seekDebounceMs = 150
const smallestAhead = 8
const stateLogMs = 30_000
/** Restarts from the buffered end after a body that ended short, before the stream gives up. */
export const shortEndRetries = 2

export const loadFailedText = 'The video could not be loaded.'
export const notPlayableText = 'This video could not be played.'
export const unsupportedText = 'This video format is not supported here.'

export interface RemuxCallbacks {
  onError(message: string): void
  onTracks(tracks: TracksJson, codecs: string): void
}

export interface RemuxControls {
  stop(): void
  setAudio(index: number): void
  setSubtitles(index: number): void
  setSubtitleDelay(seconds: number): void
}

/** The address of one piece of the conversion. */
export function pieceUrl(
  base: string,
  start: number,
  audio: number,
  subtitle: number,
  managed: boolean,
  next?: string,
): string {
  let url = `${base}&t=${start.toFixed(2)}&a=${audio}`
  if (subtitle >= 0) url += `&s=${subtitle}`
  if (managed) url += `&d=${pieceSeconds}`
  if (next) url += `&next=${next}`
  return url
}

/** The X-Tracks header: "+" as a blank, percent-decoded, JSON. Undefined when it does not parse. */
export function parseTracksHeader(value: string | null): TracksJson | undefined {
  if (!value) return undefined
  try {
    const t = JSON.parse(decodeURIComponent(value.replace(/\+/g, ' '))) as TracksJson
    if (!t || typeof t !== 'object') return undefined
    return { audio: Array.isArray(t.audio) ? t.audio : [], subs: Array.isArray(t.subs) ? t.subs : [] }
  } catch {
    return undefined
  }
}

/** The end of the buffered range holding t (a range counts from 0.5 s before its start), or undefined. */
export function bufferedEndAt(ranges: TimeRanges, t: number): number | undefined {
  for (let i = 0; i < ranges.length; i++) {
    if (t >= ranges.start(i) - 0.5 && t <= ranges.end(i)) return ranges.end(i)
  }
  return undefined
}

function rangesText(r: TimeRanges): string {
  const parts: string[] = []
  for (let i = 0; i < r.length; i++) parts.push(`${Math.round(r.start(i))}-${Math.round(r.end(i))}`)
  return parts.length ? parts.join(' ') : 'none'
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))

type Outcome = 'stopped' | 'end' | 'more'

type ManagedSource = MediaSource & { streaming?: boolean }

export function RemuxStream(
  video: HTMLVideoElement,
  url: string,
  startAt: number,
  callbacks: RemuxCallbacks,
): RemuxControls {
  const Cls = mediaSourceClass()!
  const managed = typeof (globalThis as { MediaSource?: unknown }).MediaSource === 'undefined'
  const windows = managed ? managedWindows : standardWindows
  const subsBase = subtitleAddress(url)

  let ms = new Cls() as ManagedSource
  let objectUrl = URL.createObjectURL(ms)
  if (managed) (video as HTMLVideoElement & { disableRemotePlayback: boolean }).disableRemotePlayback = true
  video.src = objectUrl

  let sb: SourceBuffer | null = null
  let codecs: string | undefined
  let generation = 0
  let stopped = false
  let queue: Uint8Array[] = []
  let queued = 0
  let audio = 0
  let subtitle = -1
  let ahead = windows.ahead
  const behind = windows.behind
  let lastTrim = -1
  let appends = 0
  let refusals = 0
  let lastRestart = startAt
  let allReceived = false
  let flushPending = false
  let tracksDone = false
  let session = ''
  let polledSession = ''
  let subOffset = 0
  let delay = 0
  let duration = 0
  let shortEnds = 0
  let received = new TrackEnds() // where the media received since the last restart ends
  let controller: AbortController | null = null
  let track: TextTrack | null = null
  let pollTimer: ReturnType<typeof setInterval> | undefined
  let seekTimer: ReturnType<typeof setTimeout> | undefined
  const reader = new SubtitleReader()

  const current = (g: number) => !stopped && g === generation
  const aheadNow = () => {
    const end = bufferedEndAt(video.buffered, video.currentTime)
    return end === undefined ? 0 : end - video.currentTime
  }
  const mayFetch = () => !managed || ms.streaming !== false || aheadNow() < smallestAhead
  const fail = (g: number, message: string) => {
    if (current(g)) callbacks.onError(message)
  }

  function trim(): boolean {
    if (!sb || sb.buffered.length === 0) return false
    const limit = video.currentTime - behind
    if (sb.buffered.start(0) < limit && limit > lastTrim + 1) {
      lastTrim = limit
      sb.remove(0, limit)
      return true
    }
    return false
  }

  function pump(): void {
    if (stopped || !sb || sb.updating || !mayFetch()) return
    if (flushPending) {
      flushPending = false
      if (sb.buffered.length > 0) {
        sb.remove(0, sb.buffered.end(sb.buffered.length - 1))
        return
      }
    }
    const limit = video.currentTime - behind
    const far = sb.buffered.length > 0 && sb.buffered.start(0) < limit - (managed ? 2 : 10)
    if (trim() && far) return
    if (sb.updating) return
    const chunk = queue.shift()
    if (chunk) {
      queued -= chunk.byteLength
      try {
        sb.appendBuffer(chunk as BufferSource)
        appends++
      } catch (e) {
        refusals++
        queue.unshift(chunk)
        queued += chunk.byteLength
        const err = e as DOMException
        if (err?.name !== 'QuotaExceededError') {
          console.error(`[player] could not add video: ${err?.name} ${err?.message}`)
          callbacks.onError(notPlayableText)
          return
        }
        ahead = Math.max(smallestAhead, Math.min(ahead, aheadNow() - 5))
        trim()
      }
      return
    }
    if (allReceived && ms.readyState === 'open') {
      // Media that ends short of the known duration is a body cut short: go on from where every track has data (the
      // buffered range). Where the media ends is where its longest track ends: a film's sound often runs on after its
      // picture, and the buffered range shows that only once the stream is ended, too late to go on.
      const joint = sb.buffered.length ? sb.buffered.end(sb.buffered.length - 1) : 0
      const end = Math.max(joint, received.end)
      if (duration > 0 && end < duration - 1) {
        allReceived = false
        if (shortEnds >= shortEndRetries) {
          console.error(`[player] stream ended at ${end.toFixed(1)} s of ${duration.toFixed(1)} s`)
          callbacks.onError(loadFailedText)
          return
        }
        shortEnds++
        console.info(`[player] stream ended early at ${joint.toFixed(1)} s, going on (${shortEnds}/${shortEndRetries})`)
        void restart(joint, true)
        return
      }
      try {
        ms.endOfStream()
      } catch {
        // the source closed meanwhile
      }
    }
  }

  function makeSourceBuffer(type: string): boolean {
    if (!Cls.isTypeSupported(type)) return false
    sb = ms.addSourceBuffer(type)
    sb.addEventListener('updateend', pump)
    return true
  }

  async function piece(start: number, g: number, next?: string): Promise<Outcome> {
    controller = new AbortController()
    const req = pieceUrl(url, start, audio, subtitle, managed, next)
    let res: Response
    try {
      res = await fetch(req, { signal: controller.signal })
    } catch {
      fail(g, loadFailedText)
      return 'stopped'
    }
    if (!current(g)) return 'stopped'
    if (!res.ok || !res.body) {
      const text = (await res.text().catch(() => '')).trim()
      fail(g, text || notPlayableText)
      return 'stopped'
    }
    const answerCodecs = res.headers.get('X-Codecs') ?? ''
    const type = `video/mp4; codecs="${answerCodecs}"`
    if (!sb) {
      if (!makeSourceBuffer(type)) {
        fail(g, unsupportedText)
        return 'stopped'
      }
      codecs = answerCodecs
      const d = Number(res.headers.get('X-Duration'))
      if (d > 0) {
        duration = d
        try {
          ms.duration = d
        } catch {
          // the source is not open any more
        }
      }
    } else if (answerCodecs !== codecs) {
      // Another audio codec (an AC-3 main track, an AAC commentary): the buffer must take the new type.
      if (!Cls.isTypeSupported(type)) {
        fail(g, unsupportedText)
        return 'stopped'
      }
      while (sb.updating) {
        await sleep(20)
        if (!current(g)) return 'stopped'
      }
      if (typeof sb.changeType === 'function') {
        sb.changeType(type)
        codecs = answerCodecs
      } else {
        controller.abort()
        void rebuild(start, answerCodecs)
        return 'stopped'
      }
    }
    if (!tracksDone) {
      tracksDone = true
      const tracks = parseTracksHeader(res.headers.get('X-Tracks'))
      if (tracks) callbacks.onTracks(tracks, answerCodecs)
    }
    session = res.headers.get('X-Session') ?? ''
    polledSession = subtitle >= 0 ? session : ''
    subOffset = 0
    reader.restart()
    received.answer()

    const body = res.body.getReader()
    let bytes = 0
    for (;;) {
      while (current(g) && (aheadNow() > ahead || queued > windows.queued || !mayFetch())) await sleep(stepMs)
      if (!current(g)) {
        body.cancel().catch(() => {})
        return 'stopped'
      }
      let r: ReadableStreamReadResult<Uint8Array>
      try {
        r = await body.read()
      } catch {
        break // a read error counts as the end; a short stream is caught when the queue drains
      }
      if (!current(g)) {
        body.cancel().catch(() => {})
        return 'stopped'
      }
      if (r.done) break
      const copy = new Uint8Array(r.value.byteLength)
      copy.set(r.value)
      queue.push(copy)
      received.feed(copy)
      bytes += copy.byteLength
      queued += copy.byteLength
      pump()
    }
    if (managed && bytes > 65_536 && !(duration > 0 && start + pieceSeconds >= duration - 0.5)) return 'more'
    return 'end'
  }

  async function restart(position: number, recovery = false): Promise<void> {
    const g = ++generation
    if (!recovery) shortEnds = 0
    lastRestart = position
    lastTrim = -1
    allReceived = false
    received = new TrackEnds()
    controller?.abort()
    queue = []
    queued = 0
    if (sb && ms.readyState === 'open') {
      try {
        sb.abort()
      } catch {
        // a removal under way refuses the abort (InvalidStateError); its "updateend" runs the pump
      }
    }
    let start = position
    let next: string | undefined
    for (;;) {
      const outcome = await piece(start, g, next)
      if (outcome === 'stopped') return
      if (outcome === 'end') break
      start += pieceSeconds
      next = session
      while (current(g) && (aheadNow() > 15 || !mayFetch())) await sleep(stepMs)
      if (!current(g)) return
    }
    if (!current(g)) return
    allReceived = true
    pump()
  }

  // Without changeType the media source is made anew for the new codecs, and playing goes on at the position.
  async function rebuild(position: number, newCodecs: string): Promise<void> {
    const g = ++generation
    console.info(`[player] audio codecs change to ${newCodecs}, rebuilding the media source`)
    sb?.removeEventListener('updateend', pump)
    sb = null
    codecs = undefined
    queue = []
    queued = 0
    URL.revokeObjectURL(objectUrl)
    ms = new Cls() as ManagedSource
    objectUrl = URL.createObjectURL(ms)
    ms.addEventListener('startstreaming', pump)
    ms.addEventListener(
      'sourceopen',
      () => {
        if (!current(g)) return
        void restart(position, true)
      },
      { once: true },
    )
    const seekBack = () => {
      if (!stopped) video.currentTime = position
    }
    video.addEventListener('loadedmetadata', seekBack, { once: true })
    video.src = objectUrl
  }

  ms.addEventListener('startstreaming', pump)
  ms.addEventListener('sourceopen', () => void restart(startAt), { once: true })

  const onMetadata = () => {
    if (startAt > 0) video.currentTime = startAt
  }
  video.addEventListener('loadedmetadata', onMetadata, { once: true })

  const onSeeking = () => {
    const t = video.currentTime
    if (seekTimer) clearTimeout(seekTimer)
    seekTimer = undefined
    if (bufferedEndAt(video.buffered, t) !== undefined || Math.abs(t - lastRestart) <= 1) return
    seekTimer = setTimeout(() => {
      seekTimer = undefined
      if (!stopped) void restart(video.currentTime)
    }, seekDebounceMs)
  }
  video.addEventListener('seeking', onSeeking)
  video.addEventListener('timeupdate', pump)

  const stateLog = setInterval(() => {
    const mb = (queued / 1e6).toFixed(1)
    const state = video.paused ? 'paused' : 'playing'
    console.info(
      `[player] at ${video.currentTime.toFixed(1)} s, ${state}, ready ${video.readyState}, loaded ${rangesText(video.buffered)}, waiting ${mb} MB, ahead ${ahead} s, ${appends} appends, full ${refusals}x` +
        (mayFetch() ? '' : ', paused by the browser'),
    )
  }, stateLogMs)

  // One poll at a time: a slow answer (a busy machine) must not meet the next poll's answer for the same offset,
  // or the unfinished block kept by the reader is read twice and two blocks run together.
  let polling = false
  async function poll(): Promise<void> {
    const s = polledSession
    if (subtitle < 0 || !s || polling) return
    polling = true
    try {
      const res = await fetch(`${subsBase}?id=${s}&from=${subOffset}`)
      if (!res.ok || stopped || s !== polledSession) return
      const text = await res.text()
      if (stopped || s !== polledSession) return
      const next = Number(res.headers.get('X-Next'))
      subOffset = next > 0 ? next : subOffset + new TextEncoder().encode(text).byteLength
      const fresh = reader.feed(text)
      if (track) for (const cue of fresh) addCue(track, cue, delay)
    } catch {
      // the next poll tries again
    } finally {
      polling = false
    }
  }

  function stopPolling() {
    if (pollTimer) clearInterval(pollTimer)
    pollTimer = undefined
  }

  return {
    stop() {
      generation++
      stopped = true
      clearInterval(stateLog)
      stopPolling()
      if (seekTimer) clearTimeout(seekTimer)
      controller?.abort()
      queue = []
      queued = 0
      sb?.removeEventListener('updateend', pump)
      if (track) {
        removeAllCues(track)
        track.mode = 'disabled'
      }
      video.removeEventListener('loadedmetadata', onMetadata)
      video.removeEventListener('seeking', onSeeking)
      video.removeEventListener('timeupdate', pump)
      URL.revokeObjectURL(objectUrl)
    },
    setAudio(index: number) {
      if (index === audio || stopped) return
      audio = index
      flushPending = true
      void restart(video.currentTime)
    },
    setSubtitles(index: number) {
      if (index === subtitle || stopped) return
      subtitle = index
      reader.clear()
      if (track) removeAllCues(track)
      stopPolling()
      if (index < 0) {
        polledSession = ''
        if (track) track.mode = 'disabled'
        return
      }
      if (!track) track = video.addTextTrack('subtitles', 'Subtitles')
      track.mode = 'showing'
      pollTimer = setInterval(() => void poll(), pollMs)
      void restart(video.currentTime)
    },
    setSubtitleDelay(seconds: number) {
      delay = seconds
      if (!track) return
      removeAllCues(track)
      for (const cue of reader.cues) addCue(track, cue, delay)
    },
  }
}
