// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { setMaxConnections } from '../../../helper/helper'
import { remuxChoices } from './engine'
import { bufferedEndAt, parseTracksHeader, pieceUrl } from './remuxStream'
import { codecQueryFor, remuxUrl, streamKind } from './streams'
import { parseBlock, SubtitleReader } from './subtitleText'
import { languageName, remuxTrackLabel, resetLanguageNames, trackLabel } from './tracks'

const g = globalThis as { __VELVETCAST_HELPER__?: string }
afterEach(() => {
  delete g.__VELVETCAST_HELPER__
  setMaxConnections(undefined)
  vi.unstubAllGlobals()
  resetLanguageNames()
})

describe('streamKind', () => {
  it.each([
    ['http://p/live/u/p/1.m3u8', 'hls'],
    ['http://p/x/index.M3U8?token=1', 'hls'],
    ['http://p/live/u/p/1', 'ts'],
    ['http://p/x/1.TS?x=.mkv', 'ts'],
    ['http://p/movie/u/p/7.mkv', 'file'],
    ['http://p/movie/u/p/7.mp4?x=/live/', 'file'],
  ])('%s is %s', (url, kind) => expect(streamKind(url)).toBe(kind))
})

describe('remuxUrl', () => {
  it('is undefined without the helper or for a path the converter does not take', () => {
    expect(remuxUrl('http://p/m/1.mkv')).toBeUndefined()
    g.__VELVETCAST_HELPER__ = '/proxy/tok'
    expect(remuxUrl('http://p/m/1.webm')).toBeUndefined()
    expect(remuxUrl('http://p/m/1.mkv.txt?x=.mkv')).toBeUndefined()
  })
  it.each([
    [undefined, 'http://p/m/1.MKV?a=b', '/remux/tok?url=http%3A%2F%2Fp%2Fm%2F1.MKV%3Fa%3Db'],
    [2, 'https://p/m/2.mov', '/remux/tok?url=https%3A%2F%2Fp%2Fm%2F2.mov&p=2'],
  ])('limit %s: %s', (limit, url, want) => {
    g.__VELVETCAST_HELPER__ = '/proxy/tok'
    setMaxConnections(limit)
    // Node has no media source class: no codec query
    expect(remuxUrl(url)).toBe(want)
  })
})

describe('codecQueryFor', () => {
  const tester = (accepted: string[]) => ({
    isTypeSupported: (t: string) => accepted.some((c) => t === `audio/mp4; codecs="${c}"`),
  })
  it.each([
    [['mp4a.40.2', 'mp4a.6B', 'flac'], '&snd=aac,mp3,flac'],
    [['mp4a.40.2', 'ac-3'], '&snd=aac,ac3'],
    [['mp4a.40.2', 'ac-3', 'ec-3', 'mp4a.6B', 'flac'], ''],
    [[], ''],
  ])('%j gives %j', (accepted, want) => expect(codecQueryFor(tester(accepted))).toBe(want))
  it('is empty without a class, and a throwing test counts as a refusal', () => {
    expect(codecQueryFor(undefined)).toBe('')
    const picky = {
      isTypeSupported: (t: string) => {
        if (t.includes('flac')) throw new Error('no')
        return t.includes('mp4a.40.2')
      },
    }
    expect(codecQueryFor(picky)).toBe('&snd=aac')
  })
})

describe('pieceUrl', () => {
  const base = '/remux/tok?url=x'
  it.each([
    [754.321, 0, -1, false, undefined, `${base}&t=754.32&a=0`],
    [12, 0, 2, false, undefined, `${base}&t=12.00&a=0&s=2`],
    [30, 1, -1, true, 'abcd', `${base}&t=30.00&a=1&d=30&next=abcd`],
    [0, 0, 0, true, undefined, `${base}&t=0.00&a=0&s=0&d=30`],
  ])('start %d audio %d subtitle %d managed %s', (t, a, s, managed, next, want) => {
    expect(pieceUrl(base, t, a, s, managed, next)).toBe(want)
  })
})

describe('X-Tracks and buffered ranges', () => {
  it('reads the form-encoded JSON, ignores what does not parse', () => {
    const json = JSON.stringify({ audio: [{ lang: 'en', title: 'Main mix' }], subs: [] })
    const encoded = encodeURIComponent(json).replace(/%20/g, '+')
    expect(parseTracksHeader(encoded)?.audio[0].title).toBe('Main mix')
    expect(parseTracksHeader('%7Bnope')).toBeUndefined()
    expect(parseTracksHeader(null)).toBeUndefined()
  })
  it('counts a range from half a second before its start', () => {
    const r = { length: 2, start: (i: number) => [10, 40][i], end: (i: number) => [20, 50][i] } as TimeRanges
    expect(bufferedEndAt(r, 9.6)).toBe(20)
    expect(bufferedEndAt(r, 9.4)).toBeUndefined()
    expect(bufferedEndAt(r, 45)).toBe(50)
    expect(bufferedEndAt(r, 30)).toBeUndefined()
  })
})

describe('subtitle blocks', () => {
  it.each([
    ['00:01:02.500 --> 00:01:04.000\nHello', { start: 62.5, end: 64, text: 'Hello' }],
    ['1\n01:02.500 --> 01:04.000 align:start\nTwo\nlines', { start: 62.5, end: 64, text: 'Two\nlines' }],
    ['WEBVTT', undefined],
    ['00:01.000 --> 00:02.000\n   ', undefined],
    ['xx --> 00:02.000\nText', undefined],
  ])('%j', (block, want) => expect(parseBlock(block)).toEqual(want))

  it('keeps unfinished text for the next piece and shows a repeated block once', () => {
    const r = new SubtitleReader()
    expect(r.feed('WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000\r\nOne\r\n\r\n00:00:03.000 --> 00:0')).toHaveLength(1)
    expect(r.feed('0:04.000\nTwo\n\n').map((c) => c.text)).toEqual(['Two'])
    // a later piece of the same session sends the first block again
    r.restart()
    expect(r.feed('00:00:01.000 --> 00:00:02.000\nOne\n\n00:00:05.000 --> 00:00:06.000\nThree\n\n')).toHaveLength(1)
    expect(r.cues.map((c) => c.text)).toEqual(['One', 'Two', 'Three'])
  })
})

describe('track labels', () => {
  it('names a track by its name, its language or its position', () => {
    expect(trackLabel('  Director  ', 'en', 0)).toBe('Director')
    expect(trackLabel('', 'de', 0)).toBe('German')
    expect(trackLabel('', 'und', 2)).toBe('Track 3')
    expect(trackLabel(undefined, 'qq-invalid-tag-!', 1)).toBe('Track 2')
  })
  it.each([
    [{ title: '', lang: 'en', layout: '5.1(side)' }, 0, 'English · 5.1'],
    [{ title: 'Surround 5.1', lang: 'en', layout: '5.1' }, 0, 'Surround 5.1'],
    [{ title: '', lang: 'fr', layout: 'stereo' }, 1, 'French'],
    [{ title: '', lang: 'de', forced: true }, 0, 'German · forced'],
    [{ title: 'Commentary', lang: 'en', layout: '7.1', forced: true }, 3, 'Commentary · 7.1, forced'],
  ])('%j', (entry, i, want) => expect(remuxTrackLabel(entry, i)).toBe(want))
  it('falls back to English when the webview reports a language that is no tag ("C")', () => {
    vi.stubGlobal('navigator', { language: 'C', languages: ['C'] })
    resetLanguageNames()
    expect(languageName('de')).toBe('German')
  })
})

describe('remuxChoices', () => {
  const tracks = {
    audio: [
      { lang: 'en', default: false },
      { lang: 'de', default: true },
    ],
    subs: [
      { lang: 'en', text: false },
      { lang: 'en', text: true, forced: true },
      { lang: 'fr', text: true },
    ],
  }
  it.each([
    ['', '', 1, 1],
    ['en', 'fr', 0, 2],
    ['it', 'off', 1, -1],
    ['', 'es', 1, -1],
  ])('audio %j subtitles %j', (a, s, audio, sub) => {
    const c = remuxChoices(tracks, a, s)
    expect(c.audio.sel).toBe(audio)
    expect(c.subs.sel).toBe(sub)
    // only text subtitles are offered, with their index in the tracks list
    expect(c.subs.list.map((x) => x.id)).toEqual([1, 2])
  })
})

describe('selectTextTrack', () => {
  it('turning the stream subtitles off leaves the tracks the lists ignore alone', async () => {
    const { selectTextTrack } = await import('./tracks')
    const own = { kind: 'subtitles', mode: 'showing' }
    const online = { kind: 'subtitles', mode: 'showing' }
    const chapters = { kind: 'chapters', mode: 'hidden' }
    const el = { textTracks: Object.assign([own, chapters, online], {}) } as unknown as HTMLMediaElement
    selectTextTrack(el, null, -1, new Set([online as unknown as TextTrack]))
    expect([own.mode, chapters.mode, online.mode]).toEqual(['disabled', 'hidden', 'showing'])
    selectTextTrack(el, null, 0, new Set([online as unknown as TextTrack]))
    expect(own.mode).toBe('showing')
  })
})
