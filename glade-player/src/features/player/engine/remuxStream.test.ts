// The conversion client against a stand-in media source: the races that a real browser shows only now and then
// (an abort during a removal, an append in flight at stop) are made to happen every time here.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { RemuxStream, loadFailedText } from './remuxStream'

class Ranges {
  constructor(public list: [number, number][] = []) {}
  get length() {
    return this.list.length
  }
  start(i: number) {
    return this.list[i][0]
  }
  end(i: number) {
    return this.list[i][1]
  }
}

class Events {
  private handlers = new Map<string, Set<(e?: unknown) => void>>()
  addEventListener(type: string, fn: (e?: unknown) => void) {
    if (!this.handlers.has(type)) this.handlers.set(type, new Set())
    this.handlers.get(type)!.add(fn)
  }
  removeEventListener(type: string, fn: (e?: unknown) => void) {
    this.handlers.get(type)?.delete(fn)
  }
  emit(type: string) {
    for (const fn of [...(this.handlers.get(type) ?? [])]) fn()
  }
  count(type: string) {
    return this.handlers.get(type)?.size ?? 0
  }
}

/** Seconds of media per appended byte: every chunk of 1,000 bytes is one second. */
const secondsPerByte = 1 / 1000

class FakeSourceBuffer extends Events {
  updating = false
  removing = false
  buffered = new Ranges()
  appended: number[] = []
  types: string[] = []
  aborts = 0
  constructor(public type: string) {
    super()
  }
  appendBuffer(chunk: Uint8Array) {
    this.updating = true
    this.appended.push(chunk.byteLength)
    const last = this.buffered.list.at(-1)
    const end = (last?.[1] ?? media.startAt) + chunk.byteLength * secondsPerByte
    this.buffered.list = [[this.buffered.list[0]?.[0] ?? media.startAt, end]]
    video.buffered = this.buffered
    queueMicrotask(() => {
      this.updating = false
      this.emit('updateend')
    })
  }
  remove(from: number, to: number) {
    this.updating = true
    this.removing = true
    media.removals.push([from, to])
    const r = this.buffered.list[0]
    if (r) r[0] = Math.max(r[0], to)
    setTimeout(() => {
      this.updating = false
      this.removing = false
      this.emit('updateend')
    }, media.removeMs)
  }
  abort() {
    if (this.removing) throw new DOMException('removal under way', 'InvalidStateError')
    this.aborts++
  }
  changeType(type: string) {
    this.types.push(type)
  }
}

class FakeMediaSource extends Events {
  static isTypeSupported = () => true
  readyState = 'open'
  duration = NaN
  ended = 0
  buffers: FakeSourceBuffer[] = []
  constructor() {
    super()
    media.sources.push(this)
  }
  addSourceBuffer(type: string) {
    const b = new FakeSourceBuffer(type)
    this.buffers.push(b)
    return b
  }
  endOfStream() {
    this.ended++
  }
}

const media = {
  sources: [] as FakeMediaSource[],
  removals: [] as [number, number][],
  startAt: 0,
  removeMs: 5,
}

let video: Events & {
  currentTime: number
  buffered: Ranges
  src: string
  disableRemotePlayback?: boolean
  addTextTrack: () => unknown
}

interface Answer {
  chunks: number[] // chunk sizes
  codecs?: string
  duration?: number
}
let answers: Answer[]
let requests: string[]

function respond(a: Answer): Response {
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      for (const n of a.chunks) c.enqueue(new Uint8Array(n))
      c.close()
    },
  })
  const headers: Record<string, string> = { 'X-Codecs': a.codecs ?? 'avc1.64001f,mp4a.40.2', 'X-Session': 's1' }
  if (a.duration) headers['X-Duration'] = String(a.duration)
  return new Response(body, { headers })
}

const tick = (ms = 20) => new Promise((r) => setTimeout(r, ms))

beforeEach(() => {
  media.sources = []
  media.removals = []
  media.startAt = 0
  media.removeMs = 5
  requests = []
  answers = []
  video = Object.assign(new Events(), {
    currentTime: 0,
    buffered: new Ranges(),
    src: '',
    addTextTrack: () => ({ mode: 'disabled', cues: [], addCue() {}, removeCue() {} }),
  })
  vi.stubGlobal('MediaSource', FakeMediaSource)
  vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => 'blob:x', revokeObjectURL: () => {} }))
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      requests.push(url)
      const a = answers.shift() ?? { chunks: [] }
      if (init?.signal?.aborted) throw new DOMException('aborted', 'AbortError')
      return respond(a)
    }),
  )
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

function open(startAt = 0, onError = vi.fn()) {
  media.startAt = startAt
  const s = RemuxStream(video as unknown as HTMLVideoElement, '/remux/t?url=x', startAt, {
    onError,
    onTracks: () => {},
  })
  media.sources[0].emit('sourceopen')
  return { s, onError, sb: () => media.sources.at(-1)!.buffers[0] }
}

describe('RemuxStream', () => {
  it('stop empties the queue: an append under way pumps nothing of the old stream afterwards', async () => {
    answers.push({ chunks: [1000, 1000, 1000, 1000] })
    const { s, sb } = open()
    await tick(0)
    await tick(0)
    const buffer = sb()
    expect(buffer.appended.length).toBeGreaterThan(0)
    const before = buffer.appended.length
    s.stop()
    // the append in flight ends after the stop; its "updateend" must not append the queued chunks
    buffer.emit('updateend')
    await tick()
    expect(buffer.appended.length).toBe(before)
  })

  it('a body that ends short of the known duration goes on from the buffered end, twice, then says so', async () => {
    answers.push({ chunks: [5000], duration: 60 }, { chunks: [5000] }, { chunks: [5000] })
    const { onError } = open()
    await tick(100)
    expect(requests.map((r) => r.replace('/remux/t?url=x', ''))).toEqual(['&t=0.00&a=0', '&t=5.00&a=0', '&t=10.00&a=0'])
    expect(onError).toHaveBeenCalledWith(loadFailedText)
    expect(media.sources[0].ended).toBe(0)
  })

  it('a body that reaches the duration ends the stream', async () => {
    answers.push({ chunks: [5000, 4500], duration: 10 })
    const { onError } = open()
    await tick(100)
    expect(requests).toHaveLength(1)
    expect(onError).not.toHaveBeenCalled()
    expect(media.sources[0].ended).toBe(1)
  })

  it('a restart that lands during a removal goes on (the abort refusal is caught)', async () => {
    answers.push({ chunks: [1000, 1000] }, { chunks: [1000] }, { chunks: [1000] })
    const { s, sb } = open()
    await tick()
    media.removeMs = 600
    s.setAudio(1) // flush pending: the next pump removes everything
    await tick(50)
    expect(sb().removing).toBe(true)
    // a seek far away: its restart (150 ms later) lands while the removal runs
    video.currentTime = 50
    video.emit('seeking')
    await tick(300)
    expect(sb().removing).toBe(true)
    await tick(600)
    expect(requests.some((r) => r.endsWith('&t=50.00&a=1'))).toBe(true)
  })

  it('a later answer with other codecs changes the buffer type', async () => {
    answers.push(
      { chunks: [1000], codecs: 'avc1.64001f,ac-3', duration: 100 },
      { chunks: [1000], codecs: 'avc1.64001f,mp4a.40.2', duration: 100 },
    )
    const { s, sb } = open()
    await tick()
    s.setAudio(1)
    await tick(100)
    expect(sb().type).toBe('video/mp4; codecs="avc1.64001f,ac-3"')
    expect(sb().types).toEqual(['video/mp4; codecs="avc1.64001f,mp4a.40.2"'])
  })

  it('subtitle polls never overlap: a slow answer is not read twice into one garbled cue', async () => {
    const file = 'WEBVTT\n\n1\n00:01.000 --> 00:02.000\nOne\n\n2\n00:03.000 --> 00:04.000\nTwo\n'
    let inFlight = 0
    let most = 0
    let first = true
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        requests.push(url)
        if (!url.includes('/subs/')) return respond(answers.shift() ?? { chunks: [1000] })
        inFlight++
        most = Math.max(most, inFlight)
        // the first poll's answer takes longer than the time between polls
        const slow = first
        first = false
        await tick(slow ? 1700 : 5)
        inFlight--
        const sent = url.endsWith('from=0') ? file : ''
        return new Response(sent, { headers: { 'X-Next': String(file.length) } })
      }),
    )
    const shown: string[] = []
    vi.stubGlobal(
      'VTTCue',
      class {
        constructor(
          public startTime: number,
          public endTime: number,
          public text: string,
        ) {}
      },
    )
    video.addTextTrack = () => ({
      mode: 'disabled',
      cues: [],
      addCue: (c: { text: string }) => shown.push(c.text),
      removeCue() {},
    })
    answers.push({ chunks: [1000] }, { chunks: [1000] })
    const { s } = open()
    await tick()
    s.setSubtitles(0)
    await tick(4800)
    expect(most).toBe(1)
    expect(shown).toEqual(['One'])
    s.stop()
  }, 10000)

  it('every restart forgets the last trim point', async () => {
    // play to 3000 s with data from 2900 s: a trim at 2940 (behind limit) is noted
    media.startAt = 2900
    answers.push({ chunks: [100_000] }, { chunks: [100_000] })
    const { sb } = open(2900)
    await tick()
    video.currentTime = 3000
    video.emit('timeupdate')
    await tick()
    expect(media.removals.at(-1)).toEqual([0, 2940])
    // seek back to 300 s: the new data starts at 300; at 400 s the trim must come again at once
    media.startAt = 300
    sb().buffered.list = []
    video.buffered = sb().buffered
    video.currentTime = 300
    video.emit('seeking')
    await tick(300)
    video.currentTime = 400
    video.emit('timeupdate')
    await tick()
    expect(media.removals.at(-1)).toEqual([0, 340])
  })
})
