// One engine run: plays (url, live, startAt) in the media element with hls.js, mpegts.js, the helper's conversion
// route or the element itself, recovers from stream errors by fixed rules and words every failure for the user.
import Hls, { ErrorTypes, ErrorDetails, Events } from 'hls.js'
import mpegts from 'mpegts.js'
import { proxiedUrl } from '../../../helper/helper'
import { bufferedEndAt, RemuxStream, type RemuxControls } from './remuxStream'
import { mediaSourceClass, remuxUrl, streamKind } from './streams'
import { emptyChoice, remuxTrackLabel, type Choice, type TracksJson } from './tracks'

export const hlsFailedText = 'This stream could not be played. Check that your playlist is active.'
export const streamFailedText = 'This stream could not be played.'
export const mkvText = "This video is an MKV file, which this device can't play yet."
export const formatText = 'This video format is not supported here.'

export function missingText(status: number): string {
  return `Your provider doesn't have this video available right now (error ${status}). Try another version of it, or try again later.`
}
export function refusedText(status: number): string {
  return `Your provider refused this video (error ${status}). It may allow one stream at a time, or be blocking requests for a few minutes: try again later.`
}

export interface EngineReports {
  message(text: string | undefined): void
  waiting(on: boolean): void
  paused(): void
  audio(choice: Choice): void
  subs(choice: Choice): void
  codecs(text: string): void
  /** The engine changed the text tracks that track lists ignore, or its track events fired. */
  tracksChanged(): void
  showControls(): void
}

export interface EngineRequest {
  url: string
  live: boolean
  startAt: number
  audioLang: string
  subLang: string
}

export interface EngineRun {
  stop(): void
  hls(): Hls | null
  remux(): RemuxControls | null
  tracks(): TracksJson | null
  /** Text tracks that existed before the stream or were made by the screen: track lists leave them out. */
  ignored: Set<TextTrack>
}

const liveLagLimit = 20
const liveLagTarget = 3
const maxReconnects = 3
const reconnectResetMs = 60_000
const hlsRecoveries = 2
// WebKitGTK now and then never finishes a seek made while the element waits for its first frame (it stays
// "seeking" at "metadata" with the data buffered): a seek that has not finished this long after it began, to a
// buffered position, is made once more, at most this many times a run.
export const seekWatchMs = 2000
export const seekRetries = 3
// mpegts.js's start-up watch gets the element's "progress" and "stalled" events only once the element plays, or
// this long after the metadata when it has not started by then.
const tsStartHoldMs = 2000

/** The audio and subtitle choices of a converted stream for the preferred languages. */
export function remuxChoices(tracks: TracksJson, audioLang: string, subLang: string): { audio: Choice; subs: Choice } {
  const audioList = tracks.audio.map((e, i) => ({ id: i, label: remuxTrackLabel(e, i) }))
  let a = audioLang ? tracks.audio.findIndex((e) => e.lang === audioLang) : -1
  if (a < 0) a = tracks.audio.findIndex((e) => e.default)
  if (a < 0) a = 0
  const offered = tracks.subs.map((e, i) => ({ e, i })).filter(({ e }) => e.text)
  let s = -1
  if (subLang === 'off') s = -1
  else if (subLang) s = offered.find(({ e }) => e.lang === subLang)?.i ?? -1
  else s = offered.find(({ e }) => e.forced)?.i ?? -1
  return {
    audio: { list: audioList, sel: audioList.length ? a : -1 },
    subs: { list: offered.map(({ e, i }) => ({ id: i, label: remuxTrackLabel(e, i) })), sel: s },
  }
}

export function startEngine(video: HTMLVideoElement, req: EngineRequest, reports: EngineReports): EngineRun {
  const { url, live, startAt } = req
  const began = performance.now()
  let disposed = false
  let hls: Hls | null = null
  let ts: mpegts.Player | null = null
  let remux: RemuxControls | null = null
  let tracks: TracksJson | null = null
  const ignored = new Set<TextTrack>()
  const cleanups: (() => void)[] = []
  const listen = <K extends keyof HTMLMediaElementEventMap>(
    target: HTMLVideoElement,
    type: K,
    fn: (e: HTMLMediaElementEventMap[K]) => void,
  ) => {
    target.addEventListener(type, fn)
    cleanups.push(() => target.removeEventListener(type, fn))
  }

  // 1.
  reports.message(undefined)
  reports.waiting(true)
  reports.audio(emptyChoice)
  reports.subs(emptyChoice)
  reports.codecs('')
  for (let i = 0; i < video.textTracks.length; i++) ignored.add(video.textTracks[i])

  // 2.
  let resume = !live && startAt > 5 ? startAt : 0
  const source = proxiedUrl(url)
  const kind = streamKind(url)
  const name = `${kind}${live ? ' live' : ''}`

  const play = () => {
    const p = video.play()
    if (p) p.catch(() => !disposed && reports.paused())
  }

  // 4. Track events refresh the choices.
  const onTracks = () => !disposed && reports.tracksChanged()
  const lists: EventTarget[] = [video.textTracks]
  const at = (video as HTMLVideoElement & { audioTracks?: EventTarget }).audioTracks
  if (at) lists.push(at)
  for (const list of lists) {
    for (const type of ['addtrack', 'removetrack', 'change']) {
      list.addEventListener(type, onTracks)
      cleanups.push(() => list.removeEventListener(type, onTracks))
    }
  }

  // 5. and 6.
  listen(video, 'loadedmetadata', () => {
    if (resume > 5 && Number.isFinite(video.duration) && resume < video.duration - 10) video.currentTime = resume
    resume = 0
  })
  for (const event of ['loadedmetadata', 'canplay', 'playing'] as const) {
    const once = () => {
      video.removeEventListener(event, once)
      console.info(`[player] ${name} ${event} after ${Math.round(performance.now() - began)} ms`)
    }
    video.addEventListener(event, once)
    cleanups.push(() => video.removeEventListener(event, once))
  }

  // The seek watch (every engine).
  let seekTimer: ReturnType<typeof setTimeout> | undefined
  let seekAgain = 0
  const seekDone = () => {
    if (seekTimer) clearTimeout(seekTimer)
    seekTimer = undefined
  }
  listen(video, 'seeking', () => {
    seekDone()
    seekTimer = setTimeout(() => {
      seekTimer = undefined
      const t = video.currentTime
      if (disposed || !video.seeking || seekAgain >= seekRetries || bufferedEndAt(video.buffered, t) === undefined)
        return
      seekAgain++
      console.info(
        `[player] the seek to ${t.toFixed(2)} s has not finished, seeking again (${seekAgain}/${seekRetries})`,
      )
      video.currentTime = t
    }, seekWatchMs)
  })
  listen(video, 'seeked', seekDone)
  cleanups.push(seekDone)

  // The element error probe (every engine).
  listen(video, 'error', () => {
    if (disposed || !video.getAttribute('src')) return
    const err = video.error
    console.error(`[player] video ${err?.code ?? ''} ${err?.message ?? ''}`)
    reports.message(formatText)
    const src = video.currentSrc || video.src
    if (!/^https?:/i.test(src)) return
    fetch(src, { headers: { Range: 'bytes=0-1' } })
      .then((res) => {
        if (disposed) return
        res.body?.cancel().catch(() => {})
        if (res.status === 403 || res.status === 404) reports.message(missingText(res.status))
        else if (res.status >= 400) reports.message(refusedText(res.status))
      })
      .catch(() => {})
  })

  const direct = () => {
    video.src = source
    play()
  }

  // 3.
  if (kind === 'hls' && Hls.isSupported()) {
    startHls()
  } else if (kind === 'ts' && mpegts.isSupported()) {
    startTs()
  } else if (!live && remuxUrl(url) !== undefined && mediaSourceClass()) {
    startRemux(remuxUrl(url)!, resume)
    resume = 0
  } else {
    if (!live && /\.mkv$/i.test(url.split('?')[0]) && !video.canPlayType('video/x-matroska')) {
      reports.message(mkvText)
    } else {
      video.src = source
    }
  }
  play()
  reports.showControls()

  function startHls() {
    const h = new Hls({
      backBufferLength: 30,
      maxBufferLength: 30,
      maxMaxBufferLength: 60,
      enableWorker: true,
      lowLatencyMode: live,
      ...(live ? { liveSyncDurationCount: 3, liveMaxLatencyDurationCount: 6, maxLiveSyncPlaybackRate: 1.1 } : {}),
    })
    hls = h
    for (const e of [
      Events.MANIFEST_PARSED,
      Events.AUDIO_TRACKS_UPDATED,
      Events.AUDIO_TRACK_SWITCHED,
      Events.SUBTITLE_TRACKS_UPDATED,
      Events.SUBTITLE_TRACK_SWITCH,
    ]) {
      h.on(e, onTracks)
    }
    let recoveries = 0
    h.on(Events.ERROR, (_e, data) => {
      if (!data.fatal || disposed || hls !== h) return
      console.error(
        `[player] hls ${data.type} ${data.details} ${data.response?.code ?? ''} ${data.error?.message ?? ''}`,
      )
      if (
        data.type === ErrorTypes.MEDIA_ERROR &&
        data.details !== ErrorDetails.FRAG_PARSING_ERROR &&
        recoveries < hlsRecoveries
      ) {
        recoveries++
        if (recoveries === 2) h.swapAudioCodec()
        h.recoverMediaError()
        return
      }
      h.destroy()
      hls = null
      for (let i = 0; i < video.textTracks.length; i++) ignored.add(video.textTracks[i])
      reports.tracksChanged()
      if (data.type === ErrorTypes.MEDIA_ERROR && video.canPlayType('application/vnd.apple.mpegurl')) {
        console.info('[player] trying the built-in HLS player')
        if (!live) resume = video.currentTime
        direct()
      } else {
        reports.message(hlsFailedText)
      }
    })
    h.loadSource(source)
    h.attachMedia(video)
  }

  function startTs() {
    let attempts = 0
    let startedAt = 0
    const absolute = new URL(source, location.href).href
    // mpegts.js seeks to the first buffered time when it finds playback "stuck" at the start. In WebKitGTK a seek
    // before the metadata is known can freeze the web process, and one right after it now and then never finishes;
    // and WebKit starts by itself when the data begins within a frame or two of 0, as it does on a usual start. So
    // the start-up watch gets the element's "progress" and "stalled" events only once the element plays, or when
    // it has not started 2 s after the metadata (data that begins later than that).
    let holding = true
    let holdTimer: ReturnType<typeof setTimeout> | undefined
    const hold = (e: Event) => {
      if (holding && e.target === video) e.stopImmediatePropagation()
    }
    const release = () => {
      holding = false
      if (holdTimer) clearTimeout(holdTimer)
      holdTimer = undefined
    }
    const metadataSeen = () => {
      if (holding && !holdTimer) holdTimer = setTimeout(release, tsStartHoldMs)
    }
    window.addEventListener('progress', hold, true)
    window.addEventListener('stalled', hold, true)
    video.addEventListener('loadedmetadata', metadataSeen)
    video.addEventListener('playing', release)
    cleanups.push(() => {
      window.removeEventListener('progress', hold, true)
      window.removeEventListener('stalled', hold, true)
      video.removeEventListener('loadedmetadata', metadataSeen)
      video.removeEventListener('playing', release)
      release()
    })
    const build = () => {
      release()
      holding = true
      const p = mpegts.createPlayer(
        { type: 'mpegts', isLive: live, url: absolute },
        {
          autoCleanupSourceBuffer: true,
          autoCleanupMaxBackwardDuration: 30,
          autoCleanupMinBackwardDuration: 15,
          ...(live
            ? { liveSync: true, liveSyncMaxLatency: 6, liveSyncTargetLatency: 3, liveSyncPlaybackRate: 1.1 }
            : {}),
        },
      )
      ts = p
      p.on(mpegts.Events.ERROR, (type: string, detail: string, info?: { msg?: string }) => {
        if (disposed || ts !== p) return
        console.error(`[player] mpegts ${type} ${detail} ${info?.msg ?? ''}`)
        if (live) {
          if (performance.now() - startedAt > reconnectResetMs) attempts = 0
          if (attempts < maxReconnects) {
            attempts++
            const n = attempts
            console.info(`[player] live stream dropped, reconnecting (${n}/${maxReconnects})`)
            p.destroy()
            ts = null
            reports.waiting(true)
            setTimeout(() => {
              if (disposed) return
              build()
              play()
            }, 1000 * n)
            return
          }
        }
        p.unload()
        reports.message(streamFailedText)
      })
      p.attachMediaElement(video)
      p.load()
      startedAt = performance.now()
    }
    build()
    if (live) {
      listen(video, 'timeupdate', () => {
        if (video.paused || video.buffered.length === 0) return
        const end = video.buffered.end(video.buffered.length - 1)
        const lag = end - video.currentTime
        if (lag > liveLagLimit) {
          console.info(`[player] ${Math.round(lag)} s behind live, jumping back`)
          video.currentTime = end - liveLagTarget
        }
      })
    }
  }

  function startRemux(address: string, start: number) {
    const stream = RemuxStream(video, address, start, {
      onTracks(t, codecs) {
        if (disposed) return
        tracks = t
        reports.codecs(codecs)
        const c = remuxChoices(t, req.audioLang, req.subLang)
        reports.audio(c.audio)
        reports.subs(c.subs)
        if (c.audio.sel > 0) stream.setAudio(c.audio.sel)
        if (c.subs.sel >= 0) stream.setSubtitles(c.subs.sel)
      },
      onError(message) {
        if (disposed) return
        stream.stop()
        remux = null
        const path = url.split('?')[0]
        if (
          /\.(mp4|m4v|mov)$/i.test(path) &&
          typeof (globalThis as { MediaSource?: unknown }).MediaSource !== 'undefined' &&
          !/provider/i.test(message)
        ) {
          console.info(`[player] converter failed, playing directly: ${message}`)
          resume = start
          direct()
        } else {
          reports.message(message)
        }
      },
    })
    remux = stream
  }

  return {
    ignored,
    hls: () => hls,
    remux: () => remux,
    tracks: () => tracks,
    stop() {
      disposed = true
      for (const f of cleanups) f()
      hls?.destroy()
      hls = null
      if (ts) {
        try {
          ts.destroy()
        } catch {
          // already torn down
        }
      }
      ts = null
      remux?.stop()
      remux = null
      tracks = null
      video.removeAttribute('src')
      video.load()
    },
  }
}
