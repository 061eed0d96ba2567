// The player screen: one media element, the playback engine, the controls, keys, menus and online subtitles.
import { Component, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react'
import { isBackKey, moveFocus, type Direction } from '../../focus'
import { cssUrl, Icon, LoadingMark } from '../../ui'
import { startEngine, type EngineRun } from './engine/engine'
import { addCue, removeAllCues, type Cue } from './engine/subtitleText'
import { emptyChoice, languageName, selectAudioTrack, selectTextTrack, trackLists, type Choice } from './engine/tracks'
import { pictureInPictureSupported, toggleFullScreen, togglePictureInPicture } from './media'
import { loadPlayerPrefs, savePlayerPrefs, type PlayerPrefs } from './prefs'
import { codecNames, parseSrt, subtitleLanguages, type OnlineBinder, type SubtitleHit } from './subtitles'

export const speeds = [0.5, 0.75, 1, 1.25, 1.5, 2]
export const sleepChoices = [0, 30, 60, 90]
const keyVolumeStep = 0.1
const seekStep = 10
const hideMs = 3000
const osdMs = 1200
const tapPx = 12
const maxHits = 8
export const onlineChoiceId = -2

export interface Programme {
  start: number
  title: string
}

export interface PlayerProps {
  url: string
  title: string
  subtitle?: string
  art?: string
  live?: boolean
  startAt?: number
  nowNext?: { now?: Programme; next?: Programme }
  onProgress?: (position: number, duration: number) => void
  onClose: () => void
  onPrev?: () => void
  onNext?: () => void
  online?: OnlineBinder
}

type Search = { lang: string; hits?: SubtitleHit[]; error?: string } | null
type Online = { id: SubtitleHit['id']; lang: string; cues: Cue[] } | null

const two = (n: number) => String(Math.floor(n)).padStart(2, '0')

export function clockText(ms: number): string {
  const d = new Date(ms)
  return `${two(d.getHours())}:${two(d.getMinutes())}`
}

export function timeText(s: number): string {
  if (!Number.isFinite(s) || s < 0) return '--:--'
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const sec = Math.floor(s % 60)
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${m}:${two(sec)}`
}

function sinceText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000))
  return `${two(s / 3600)}:${two((s % 3600) / 60)}:${two(s % 60)}`
}

export function delayText(d: number): string {
  if (d === 0) return 'In sync'
  return `${d > 0 ? '+' : ''}${d.toFixed(1)} s`
}

/** The sleep timer group's title and its active pill for a deadline (0: off). */
export function sleepState(deadline: number, now: number): { title: string; active: number | undefined } {
  if (!deadline) return { title: 'Sleep timer', active: 0 }
  const left = (deadline - now) / 60_000
  const active = sleepChoices.find((m) => m > 0 && Math.abs(m - left) * 60 <= 30)
  return { title: `Sleep timer · ${Math.max(1, Math.round(left))} min left`, active }
}

export function MenuGroup<T extends string | number>({
  title,
  options,
  value,
  onPick,
}: {
  title: string
  options: { value: T; label: string }[]
  value: T | undefined
  onPick: (v: T) => void
}) {
  return (
    <div className="menu-group" role="radiogroup" aria-label={title}>
      <div className="menu-title">{title}</div>
      <div className="pills">
        {options.map((o) => (
          <button
            key={String(o.value)}
            type="button"
            role="radio"
            aria-checked={o.value === value}
            className={o.value === value ? 'pill active' : 'pill'}
            onClick={() => onPick(o.value)}
          >
            {o.label}
          </button>
        ))}
      </div>
    </div>
  )
}

export function Player(props: PlayerProps) {
  const { url, title, subtitle, art, live = false, startAt = 0, nowNext, onClose, onPrev, onNext, online } = props
  const rootRef = useRef<HTMLDivElement>(null)
  const videoRef = useRef<HTMLVideoElement>(null)
  const menuRef = useRef<HTMLDivElement>(null)
  const settingsRef = useRef<HTMLButtonElement>(null)
  const runRef = useRef<EngineRun | null>(null)
  const [prefs, setPrefs] = useState<PlayerPrefs>(() => loadPlayerPrefs())
  const [controls, setControls] = useState(true)
  const [menu, setMenu] = useState(false)
  const [message, setMessage] = useState<string | undefined>()
  const [waiting, setWaiting] = useState(true)
  const [started, setStarted] = useState(false)
  const [paused, setPaused] = useState(false)
  const [time, setTime] = useState(0)
  const [duration, setDuration] = useState(NaN)
  const [pct, setPct] = useState(4)
  const [speed, setSpeed] = useState(1)
  const [audio, setAudio] = useState<Choice>(emptyChoice)
  const [subs, setSubs] = useState<Choice>(emptyChoice)
  const [codecs, setCodecs] = useState('')
  const [delay, setDelay] = useState(0)
  const [search, setSearch] = useState<Search>(null)
  const [onlineSub, setOnlineSub] = useState<Online>(null)
  const [onlineShows, setOnlineShows] = useState(false)
  const [downloading, setDownloading] = useState<SubtitleHit['id'] | null>(null)
  const [sleepAt, setSleepAt] = useState(0)
  const [osd, setOsd] = useState<string | undefined>()
  const [pipSupported, setPipSupported] = useState(false)
  const [pipPossible, setPipPossible] = useState(false)
  const [now, setNow] = useState(() => Date.now())
  const [size, setSize] = useState<string>('')
  // The logo address that did not load (dead logo links are common): the title shows in its place.
  const [deadLogo, setDeadLogo] = useState<string | undefined>()
  const hideTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const osdTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const lastReport = useRef(0)
  const pointer = useRef<'mouse' | 'touch'>('mouse')
  const touchStart = useRef<{ x: number; y: number } | null>(null)
  const onlineTrack = useRef<TextTrack | null>(null)
  const urlRef = useRef(url)
  const searchLang = useRef('')
  const state = useRef({ menu, controls, prefs, sleepAt })
  useLayoutEffect(() => {
    urlRef.current = url
    state.current = { menu, controls, prefs, sleepAt }
  })
  const isRemux = () => !!runRef.current?.remux()
  const film = !live

  const updatePrefs = useCallback((change: Partial<PlayerPrefs>) => {
    setPrefs((p) => {
      const next = { ...p, ...change }
      savePlayerPrefs(next)
      return next
    })
  }, [])

  const showControls = useCallback((timer = true) => {
    setControls(true)
    if (hideTimer.current) clearTimeout(hideTimer.current)
    hideTimer.current = undefined
    if (!timer) return
    hideTimer.current = setTimeout(() => {
      const v = videoRef.current
      if (v && !v.paused && !state.current.menu) setControls(false)
    }, hideMs)
  }, [])

  const flash = useCallback((text: string) => {
    setOsd(text)
    if (osdTimer.current) clearTimeout(osdTimer.current)
    osdTimer.current = setTimeout(() => setOsd(undefined), osdMs)
  }, [])

  const refreshTracks = useCallback(() => {
    const run = runRef.current
    const v = videoRef.current
    if (!run || !v || run.remux() || run.tracks()) return
    const l = trackLists(v, run.hls(), run.ignored)
    setAudio(l.audio)
    setSubs(l.subs)
  }, [])

  // Opening: preferences saved once, scrolling locked, picture in picture tested.
  useEffect(() => {
    savePlayerPrefs(state.current.prefs)
    const root = document.documentElement
    const overflow = root.style.overflow
    root.style.overflow = 'hidden'
    if (videoRef.current) setPipSupported(pictureInPictureSupported(videoRef.current))
    const clock = setInterval(() => setNow(Date.now()), 1000)
    return () => {
      root.style.overflow = overflow
      clearInterval(clock)
      if (hideTimer.current) clearTimeout(hideTimer.current)
      if (osdTimer.current) clearTimeout(osdTimer.current)
    }
  }, [])

  // The engine, for (url, live, startAt).
  useEffect(() => {
    const v = videoRef.current
    if (!v) return
    setSearch(null)
    setOnlineSub(null)
    setOnlineShows(false)
    setDelay(0)
    const { audioLang, subLang } = state.current.prefs
    const run = startEngine(
      v,
      { url, live, startAt, audioLang, subLang },
      {
        message: setMessage,
        waiting: setWaiting,
        paused: () => setPaused(true),
        audio: setAudio,
        subs: setSubs,
        codecs: setCodecs,
        tracksChanged: () => refreshTracks(),
        showControls: () => showControls(),
      },
    )
    if (onlineTrack.current) run.ignored.add(onlineTrack.current)
    runRef.current = run
    return () => {
      run.stop()
      runRef.current = null
    }
  }, [url, live, startAt, refreshTracks, showControls])

  // Volume, mute, fit and speed on the element.
  useEffect(() => {
    const v = videoRef.current
    if (!v) return
    v.volume = prefs.volume
    v.muted = prefs.muted
    v.style.objectFit = prefs.fit
    v.defaultPlaybackRate = speed
    v.playbackRate = speed
  }, [prefs.volume, prefs.muted, prefs.fit, speed])

  // Element events.
  useEffect(() => {
    const v = videoRef.current
    if (!v) return
    const raise = (n: number) => setPct((p) => Math.min(100, Math.max(p, n)))
    const on: [string, () => void][] = [
      ['loadstart', () => raise(12)],
      ['loadedmetadata', () => raise(45)],
      ['loadeddata', () => (raise(75), setPipPossible(true))],
      ['canplay', () => raise(92)],
      ['playing', () => (raise(100), setStarted(true), setWaiting(false), setPaused(false))],
      // A pause event can arrive after a play() that followed it at once (space pressed twice quickly): it then
      // must not keep the controls up for good.
      [
        'pause',
        () => {
          if (!v.paused) return
          setPaused(true)
          showControls(false)
        },
      ],
      ['waiting', () => setWaiting(true)],
      ['emptied', () => setPipPossible(false)],
      ['durationchange', () => setDuration(v.duration)],
      ['resize', () => setSize(v.videoWidth && v.videoHeight ? `${v.videoWidth}×${v.videoHeight}` : '')],
      [
        'progress',
        () => {
          if (v.readyState < 1 || v.buffered.length === 0) return
          const b = Math.max(0, v.buffered.end(v.buffered.length - 1) - v.currentTime)
          raise(45 + 45 * Math.min(1, b / 2))
        },
      ],
      [
        'timeupdate',
        () => {
          setTime(v.currentTime)
          setDuration(v.duration)
          const report = props.onProgress
          if (!live && report && Number.isFinite(v.duration) && Math.abs(v.currentTime - lastReport.current) >= 5) {
            lastReport.current = v.currentTime
            report(v.currentTime, v.duration)
          }
        },
      ],
    ]
    for (const [e, f] of on) v.addEventListener(e, f)
    const creep = setInterval(() => setPct((p) => (p < 12 ? p + 1 : p)), 250)
    return () => {
      for (const [e, f] of on) v.removeEventListener(e, f)
      clearInterval(creep)
    }
  }, [live, props.onProgress, showControls])

  // Sleep timer.
  useEffect(() => {
    if (!sleepAt) return
    const t = setTimeout(
      () => {
        videoRef.current?.pause()
        setSleepAt(0)
        flash('Sleep timer: paused')
      },
      Math.max(0, sleepAt - Date.now()),
    )
    return () => clearTimeout(t)
  }, [sleepAt, flash])

  // The online subtitle's track.
  useEffect(() => {
    const t = onlineTrack.current
    if (!t) return
    removeAllCues(t)
    if (onlineSub && onlineShows) {
      for (const cue of onlineSub.cues) addCue(t, cue, delay)
      t.mode = 'showing'
    } else {
      t.mode = 'disabled'
    }
  }, [onlineSub, onlineShows, delay])

  const togglePlay = useCallback(() => {
    const v = videoRef.current
    if (!v) return
    if (v.paused) v.play()?.catch(() => {})
    else v.pause()
    showControls()
  }, [showControls])

  const seekBy = useCallback(
    (n: number) => {
      const v = videoRef.current
      if (!v || live || !Number.isFinite(v.duration)) return
      v.currentTime = Math.min(Math.max(0, v.currentTime + n), Math.max(0, v.duration - 1))
      showControls()
    },
    [live, showControls],
  )

  const setVolume = useCallback(
    (value: number) => {
      const v = Math.min(1, Math.max(0, Math.round(value * 100) / 100))
      updatePrefs({ volume: v, muted: v === 0 })
      flash(v === 0 ? 'Muted' : `Volume ${Math.round(v * 100)}%`)
    },
    [updatePrefs, flash],
  )

  const toggleMute = useCallback(() => {
    const p = state.current.prefs
    if (p.muted || p.volume === 0) {
      const volume = p.volume === 0 ? 0.5 : p.volume
      updatePrefs({ muted: false, volume })
      flash(`Volume ${Math.round(volume * 100)}%`)
    } else {
      updatePrefs({ muted: true })
      flash('Muted')
    }
  }, [updatePrefs, flash])

  const closeMenu = useCallback(() => {
    setMenu(false)
    settingsRef.current?.focus()
    showControls()
  }, [showControls])

  const openMenu = useCallback(() => {
    setMenu(true)
    requestAnimationFrame(() => {
      const m = menuRef.current
      const pill = m?.querySelector<HTMLElement>('.pill.active') ?? m?.querySelector<HTMLElement>('.pill')
      pill?.focus()
    })
  }, [])

  // Keys: one capture listener on the window for the life of the screen.
  useEffect(() => {
    const swallow = (e: KeyboardEvent) => {
      e.preventDefault()
      e.stopImmediatePropagation()
    }
    const onKey = (e: KeyboardEvent) => {
      const root = rootRef.current
      if (!root) return
      const { menu: menuOpen, controls: visible } = state.current
      const plain = !e.metaKey && !e.ctrlKey && !e.altKey
      const k = e.key
      const active = document.activeElement as HTMLElement | null
      const inMenu = !!active && !!menuRef.current?.contains(active)
      const onVolume = active?.classList.contains('volume-slider') ?? false
      const onScrub = active?.classList.contains('scrub') ?? false
      const arrow = k.startsWith('Arrow')
      if (isBackKey(e) || k === 'Backspace') {
        swallow(e)
        if (menuOpen) closeMenu()
        else onClose()
        return
      }
      if (
        (k === ' ' && plain && !(menuOpen && inMenu)) ||
        k === 'MediaPlayPause' ||
        k === 'MediaPlay' ||
        k === 'MediaPause' ||
        ((k === 'k' || k === 'K') && plain)
      ) {
        swallow(e)
        togglePlay()
        return
      }
      if ((k === 'm' || k === 'M') && plain) {
        swallow(e)
        toggleMute()
        return
      }
      if ((k === 'f' || k === 'F') && plain) {
        swallow(e)
        toggleFullScreen(root)
        return
      }
      if (['+', '=', '-', '_'].includes(k) && plain) {
        swallow(e)
        setVolume(state.current.prefs.volume + (k === '+' || k === '=' ? keyVolumeStep : -keyVolumeStep))
        return
      }
      if (k === 'Tab' && visible) {
        const items = Array.from(
          root.querySelectorAll<HTMLElement>('button:not([disabled]),input:not([disabled])'),
        ).filter((el) => el.getClientRects().length > 0)
        const at = active ? items.indexOf(active) : -1
        if (items.length && (at < 0 || at === (e.shiftKey ? 0 : items.length - 1))) {
          swallow(e)
          items[e.shiftKey ? items.length - 1 : 0].focus()
        }
        showControls()
        return
      }
      if (menuOpen && !onVolume && !onScrub) {
        if (arrow) {
          swallow(e)
          if (menuRef.current) moveFocus(k as Direction, menuRef.current)
        }
        return
      }
      if (arrow && visible && onVolume) {
        showControls()
        return
      }
      if ((k === 'ArrowUp' || k === 'ChannelUp' || k === 'PageUp') && live && onPrev) {
        swallow(e)
        showControls()
        onPrev()
        return
      }
      if ((k === 'ArrowDown' || k === 'ChannelDown' || k === 'PageDown') && live && onNext) {
        swallow(e)
        showControls()
        onNext()
        return
      }
      const media = k === 'MediaRewind' || k === 'MediaFastForward'
      if ((k === 'ArrowLeft' || k === 'ArrowRight' || media) && !live && (!visible || onScrub || media)) {
        swallow(e)
        seekBy(k === 'ArrowLeft' || k === 'MediaRewind' ? -seekStep : seekStep)
        return
      }
      if (!visible) {
        swallow(e)
        if (k === 'ArrowUp' || k === 'ArrowDown') setVolume(state.current.prefs.volume + (k === 'ArrowUp' ? 0.1 : -0.1))
        else if (k === 'Enter') togglePlay()
        else showControls()
        return
      }
      if (arrow) {
        swallow(e)
        moveFocus(k as Direction, root)
        showControls()
        return
      }
      showControls()
    }
    window.addEventListener('keydown', onKey, true)
    return () => window.removeEventListener('keydown', onKey, true)
  }, [live, onClose, onPrev, onNext, closeMenu, togglePlay, toggleMute, setVolume, seekBy, showControls])

  const run = () => runRef.current

  const pickAudio = (id: number) => {
    const r = run()
    const v = videoRef.current
    if (!r || !v) return
    const stream = r.remux()
    if (stream) {
      stream.setAudio(id)
      setAudio((c) => ({ ...c, sel: id }))
      const lang = r.tracks()?.audio[id]?.lang
      if (lang) updatePrefs({ audioLang: lang })
    } else {
      selectAudioTrack(v, r.hls(), id)
      refreshTracks()
    }
  }

  const ownSubtitlesOff = () => {
    const r = run()
    const v = videoRef.current
    if (!r || !v) return
    const stream = r.remux()
    if (stream) {
      stream.setSubtitles(-1)
      setSubs((c) => ({ ...c, sel: -1 }))
    } else {
      selectTextTrack(v, r.hls(), -1, r.ignored)
      refreshTracks()
    }
  }

  const pickSubtitles = (id: number) => {
    const r = run()
    const v = videoRef.current
    if (!r || !v) return
    if (id === onlineChoiceId) {
      ownSubtitlesOff()
      setOnlineShows(true)
      return
    }
    setOnlineShows(false)
    const stream = r.remux()
    if (stream) {
      stream.setSubtitles(id)
      setSubs((c) => ({ ...c, sel: id }))
      const lang = id < 0 ? 'off' : r.tracks()?.subs[id]?.lang
      if (lang) updatePrefs({ subLang: lang })
    } else {
      selectTextTrack(v, r.hls(), id, r.ignored)
      refreshTracks()
    }
  }

  const changeDelay = (d: number) => {
    const next = Math.round(d * 10) / 10
    setDelay(next)
    run()?.remux()?.setSubtitleDelay(next)
  }

  const searchOnline = (lang: string, codes: string[]) => {
    if (!online) return
    const forUrl = url
    searchLang.current = lang
    setSearch({ lang })
    updatePrefs({ onlineLang: lang })
    online.find(codes).then(
      (hits) => {
        if (urlRef.current === forUrl && searchLang.current === lang) setSearch({ lang, hits })
      },
      (e: unknown) => {
        if (urlRef.current === forUrl && searchLang.current === lang)
          setSearch({ lang, error: e instanceof Error ? e.message : String(e) })
      },
    )
  }

  const download = async (hit: SubtitleHit) => {
    if (!online) return
    const forUrl = url
    setDownloading(hit.id)
    try {
      const text = await online.text(hit.id)
      if (urlRef.current !== forUrl) return
      const cues = parseSrt(text)
      if (cues.length === 0) throw new Error('This subtitle file is empty. Try another one.')
      const v = videoRef.current
      if (v && !onlineTrack.current) {
        onlineTrack.current = v.addTextTrack('subtitles', '')
        run()?.ignored.add(onlineTrack.current)
      }
      ownSubtitlesOff()
      setOnlineSub({ id: hit.id, lang: hit.lang, cues })
      setOnlineShows(true)
    } catch (e) {
      if (urlRef.current === forUrl)
        setSearch((s) => (s ? { ...s, error: e instanceof Error ? e.message : String(e) } : s))
    } finally {
      setDownloading(null)
    }
  }

  // Pointer and touch on the picture.
  const onPictureClick = () => {
    if (pointer.current === 'touch') {
      pointer.current = 'mouse'
      return
    }
    if (menu) closeMenu()
    else togglePlay()
  }
  const onTouchStart = (e: React.TouchEvent) => {
    pointer.current = 'touch'
    const t = e.touches[0]
    touchStart.current = e.touches.length === 1 ? { x: t.clientX, y: t.clientY } : null
  }
  const onTouchEnd = (e: React.TouchEvent) => {
    const s = touchStart.current
    touchStart.current = null
    const t = e.changedTouches[0]
    if (!s || !t || Math.abs(t.clientX - s.x) > tapPx || Math.abs(t.clientY - s.y) > tapPx) return
    const target = e.target as HTMLElement
    if (target.closest('button,input,select,a,.player-menu,.player-top,.player-bottom')) return
    if (menu) closeMenu()
    else if (controls) setControls(false)
    else showControls()
  }

  const effectiveVolume = prefs.muted ? 0 : prefs.volume
  const subtitleShows = subs.sel >= 0 || (onlineShows && !!onlineSub)
  const sleep = sleepState(sleepAt, now)
  const hasChoices = audio.list.length > 1 || subs.list.length > 0 || !!onlineSub
  const programme = nowNext?.now
  const langs = online ? subtitleLanguages(prefs.onlineLang) : []
  const searchLabel = search ? (languageName(search.lang) ?? search.lang) : ''

  const rootClass = ['player', controls ? '' : 'idle', `subs-${prefs.subSize}`, `subs-${prefs.subBg}`]
    .filter(Boolean)
    .join(' ')

  return (
    <div
      ref={rootRef}
      className={rootClass}
      role="dialog"
      aria-modal="true"
      aria-label={`Playing ${title}`}
      data-own-keys=""
      onMouseMove={(e) => {
        if ((e.nativeEvent as PointerEvent).pointerType === 'touch') return
        // Browsers also send a move when the page moves under a still pointer (the bars sliding away as they
        // hide): only a pointer that really moved shows the controls.
        if (e.movementX === 0 && e.movementY === 0) return
        pointer.current = 'mouse'
        showControls()
      }}
      onTouchStart={onTouchStart}
      onTouchEnd={onTouchEnd}
    >
      <video
        ref={videoRef}
        playsInline
        autoPlay
        style={{ objectFit: prefs.fit }}
        data-started={started ? '' : undefined}
        onClick={onPictureClick}
      />
      <div className="player-top">
        <button type="button" className="round" aria-label="Close player" onClick={onClose}>
          <Icon name="back" />
        </button>
        <div className="player-heading">
          {live ? (
            art && art !== deadLogo ? (
              <img className="player-logo" src={art} alt="" onError={() => setDeadLogo(art)} />
            ) : (
              <span className="player-title">{title}</span>
            )
          ) : null}
        </div>
        <span className="player-clock">{clockText(now)}</span>
        <button
          type="button"
          className="round"
          aria-label="Full screen"
          onClick={() => rootRef.current && toggleFullScreen(rootRef.current)}
        >
          <Icon name="expand" />
        </button>
      </div>
      {!message ? (
        <div
          className={started ? 'player-loader done' : 'player-loader'}
          aria-label={started ? undefined : `Loading ${title}`}
        >
          {art ? <div className="player-loader-art" style={{ backgroundImage: cssUrl(art) }} /> : null}
          <LoadingMark pct={pct} size={64} />
          <div className="player-loader-title">{title}</div>
        </div>
      ) : null}
      {message ? (
        <div className="player-msg error" role="alert">
          {message}
        </div>
      ) : started && waiting ? (
        <div className="player-msg">
          <LoadingMark label="Loading" size={48} />
        </div>
      ) : null}
      {osd ? <div className="player-osd">{osd}</div> : null}
      <div className="player-bottom">
        {film ? (
          <input
            className="scrub"
            type="range"
            min={0}
            max={Number.isFinite(duration) ? Math.floor(duration) : 0}
            step={1}
            value={Math.floor(time)}
            aria-label="Seek"
            style={{
              ['--played' as string]: `${Number.isFinite(duration) && duration > 0 ? (time / duration) * 100 : 0}%`,
            }}
            onChange={(e) => {
              const v = videoRef.current
              if (v) v.currentTime = Number(e.target.value)
              showControls()
            }}
          />
        ) : null}
        <div className="pb-info">
          {live ? (
            <>
              <span className="live-badge">Live</span>
              <span className="pb-title">{programme?.title ?? title}</span>
              <span className="pb-sub">
                {programme
                  ? title
                  : nowNext?.next
                    ? `Next · ${clockText(nowNext.next.start)} ${nowNext.next.title}`
                    : 'No guide for this channel'}
              </span>
              {programme ? <span className="pb-time">{sinceText(now - programme.start)}</span> : null}
            </>
          ) : (
            <>
              <span className="pb-title">{title}</span>
              {subtitle ? <span className="pb-sub">{subtitle}</span> : null}
              <span className="pb-time">
                {timeText(time)} / {timeText(duration)}
              </span>
            </>
          )}
        </div>
        <div className="controls">
          {live && onPrev ? (
            <button type="button" className="round" aria-label="Previous channel" onClick={onPrev}>
              <Icon name="back" />
            </button>
          ) : null}
          {film ? (
            <button type="button" className="round" aria-label="Back 10 seconds" onClick={() => seekBy(-seekStep)}>
              <Icon name="rewind" />
            </button>
          ) : null}
          <button
            type="button"
            className="round big play"
            aria-label={paused ? 'Play' : 'Pause'}
            data-initial-focus=""
            autoFocus
            onClick={togglePlay}
          >
            <Icon name={paused ? 'play' : 'pause'} size={28} />
          </button>
          {film ? (
            <button type="button" className="round" aria-label="Forward 10 seconds" onClick={() => seekBy(seekStep)}>
              <Icon name="forward" />
            </button>
          ) : null}
          {live && onNext ? (
            <button type="button" className="round" aria-label="Next channel" onClick={onNext}>
              <Icon name="next" />
            </button>
          ) : null}
        </div>
        <div className="side-controls">
          <span className="volume">
            <button
              type="button"
              className="round"
              aria-label={effectiveVolume === 0 ? 'Unmute' : 'Mute'}
              onClick={toggleMute}
            >
              <Icon name={effectiveVolume === 0 ? 'muted' : effectiveVolume < 0.5 ? 'volume-low' : 'volume'} />
            </button>
            <input
              className="volume-slider"
              type="range"
              min={0}
              max={1}
              step={0.05}
              value={effectiveVolume}
              aria-label="Volume"
              aria-valuetext={`${Math.round(effectiveVolume * 100)}%`}
              style={{ ['--value' as string]: `${effectiveVolume * 100}%` }}
              data-nav-skip=""
              onChange={(e) => {
                setVolume(Number(e.target.value))
                showControls()
              }}
            />
          </span>
          {pipSupported ? (
            <button
              type="button"
              className="round pip"
              aria-label="Picture in picture"
              disabled={!pipPossible}
              onClick={() => {
                const v = videoRef.current
                if (!v) return
                togglePictureInPicture(v).catch((e: unknown) => {
                  console.error(`[player] pip ${e instanceof Error ? e.message : String(e)}`)
                  flash('Picture in picture is not available for this stream')
                })
              }}
            >
              <Icon name="pip" />
            </button>
          ) : null}
          <button
            ref={settingsRef}
            type="button"
            className={menu ? 'round on' : 'round'}
            aria-label="Playback settings"
            onClick={() => (menu ? closeMenu() : openMenu())}
          >
            <Icon name="settings" />
          </button>
        </div>
      </div>
      {menu ? (
        <div ref={menuRef} className="player-menu" role="dialog" aria-label="Playback settings">
          {audio.list.length > 1 ? (
            <MenuGroup
              title="Audio"
              options={audio.list.map((c) => ({ value: c.id, label: c.label }))}
              value={audio.sel}
              onPick={pickAudio}
            />
          ) : null}
          {subs.list.length > 0 || onlineSub ? (
            <MenuGroup
              title="Subtitles"
              options={[
                { value: -1, label: 'Off' },
                ...subs.list.map((c) => ({ value: c.id, label: c.label })),
                ...(onlineSub
                  ? [{ value: onlineChoiceId, label: `${languageName(onlineSub.lang) ?? onlineSub.lang} · online` }]
                  : []),
              ]}
              value={onlineShows && onlineSub ? onlineChoiceId : subs.sel}
              onPick={pickSubtitles}
            />
          ) : null}
          {subtitleShows ? (
            <>
              <MenuGroup
                title="Subtitle size"
                options={[
                  { value: 's', label: 'Small' },
                  { value: 'm', label: 'Medium' },
                  { value: 'l', label: 'Large' },
                ]}
                value={prefs.subSize}
                onPick={(v) => updatePrefs({ subSize: v as PlayerPrefs['subSize'] })}
              />
              <MenuGroup
                title="Subtitle style"
                options={[
                  { value: 'shadow', label: 'Shadow' },
                  { value: 'box', label: 'Box' },
                ]}
                value={prefs.subBg}
                onPick={(v) => updatePrefs({ subBg: v as PlayerPrefs['subBg'] })}
              />
              {isRemux() || (onlineShows && onlineSub) ? (
                <div className="menu-group">
                  <div className="menu-title">Subtitle timing</div>
                  <div className="pills">
                    <button type="button" className="pill" onClick={() => changeDelay(delay - 0.5)}>
                      Earlier
                    </button>
                    <span className="menu-value">{delayText(delay)}</span>
                    <button type="button" className="pill" onClick={() => changeDelay(delay + 0.5)}>
                      Later
                    </button>
                    {delay !== 0 ? (
                      <button type="button" className="pill" onClick={() => changeDelay(0)}>
                        Reset
                      </button>
                    ) : null}
                  </div>
                </div>
              ) : null}
            </>
          ) : null}
          {film && online ? (
            <div className="menu-group">
              <MenuGroup
                title="Find subtitles online"
                options={langs.map((l) => ({ value: l.lang, label: l.label }))}
                value={search?.lang}
                onPick={(lang) => {
                  const l = langs.find((x) => x.lang === lang)
                  if (l) searchOnline(l.lang, l.codes)
                }}
              />
              {search && !search.hits && !search.error ? <p className="muted">Searching…</p> : null}
              {search?.error ? <p className="muted error">{search.error}</p> : null}
              {search?.hits && search.hits.length === 0 ? (
                <p className="muted">
                  No {searchLabel} subtitles found for “{online.query.query}”.
                </p>
              ) : null}
              {search?.hits?.slice(0, maxHits).map((hit) => (
                <button
                  key={String(hit.id)}
                  type="button"
                  className={onlineSub?.id === hit.id && onlineShows ? 'menu-hit active' : 'menu-hit'}
                  disabled={downloading !== null}
                  onClick={() => void download(hit)}
                >
                  <span>{hit.name || 'Subtitle'}</span>
                  <span className="muted">
                    {downloading === hit.id
                      ? 'Loading…'
                      : `${hit.downloads.toLocaleString()} downloads` +
                        (hit.hearingImpaired ? ' · for the hard of hearing' : '') +
                        (hit.machine ? ' · machine translated' : '')}
                  </span>
                </button>
              ))}
            </div>
          ) : null}
          <MenuGroup
            title="Picture"
            options={[
              { value: 'contain', label: 'Fit' },
              { value: 'cover', label: 'Fill' },
              { value: 'fill', label: 'Stretch' },
            ]}
            value={prefs.fit}
            onPick={(v) => updatePrefs({ fit: v as PlayerPrefs['fit'] })}
          />
          {film ? (
            <MenuGroup
              title="Speed"
              options={speeds.map((s) => ({ value: s, label: s === 1 ? 'Normal' : `${s}×` }))}
              value={speed}
              onPick={setSpeed}
            />
          ) : null}
          <MenuGroup
            title={sleep.title}
            options={sleepChoices.map((m) => ({ value: m, label: m === 0 ? 'Off' : `${m} min` }))}
            value={sleep.active}
            onPick={(m) => {
              if (m === 0) {
                setSleepAt(0)
              } else {
                setSleepAt(Date.now() + m * 60_000)
                setNow(Date.now())
                flash(`Pauses in ${m} min`)
              }
            }}
          />
          {!hasChoices ? (
            <p className="muted">
              {film && online
                ? 'This video has no other languages or subtitles of its own.'
                : live
                  ? 'No audio or subtitle choices for this channel.'
                  : 'No audio or subtitle choices for this video.'}
            </p>
          ) : null}
          <p className="muted menu-note">{[size, codecNames(codecs)].filter(Boolean).join(' · ')}</p>
        </div>
      ) : null}
    </div>
  )
}

export class PlayerErrorBoundary extends Component<
  { onClose: () => void; children?: ReactNode },
  { crashed: boolean }
> {
  state = { crashed: false }

  static getDerivedStateFromError() {
    return { crashed: true }
  }

  componentDidCatch(error: Error) {
    console.error(`[player] crashed: ${error?.message ?? String(error)}`)
  }

  render() {
    if (!this.state.crashed) return this.props.children
    return (
      <div className="modal-backdrop">
        <div className="card" role="alert">
          <h2>This stream could not be played</h2>
          <p>Something went wrong in the player. Try another channel, or try again later.</p>
          <button type="button" autoFocus onClick={this.props.onClose}>
            Close
          </button>
        </div>
      </div>
    )
  }
}
