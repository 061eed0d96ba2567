// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { delayText, sleepState, timeText } from './Player'
import { defaultPrefs, loadPlayerPrefs, savePlayerPrefs, validPrefs } from './prefs'
import { codecNames, parseSrt, subtitleLanguages, subtitleQuery } from './subtitles'

describe('PlayerPrefs', () => {
  it.each([
    [
      { fit: 'zoom', subSize: 'xl', volume: 2 },
      { fit: 'contain', subSize: 'm', volume: 1 },
    ],
    [{ volume: 'abc' }, { volume: 0 }],
    [
      { volume: -1, muted: 1 },
      { volume: 0, muted: true },
    ],
    [{}, { volume: 1, muted: false }],
    [
      { audioLang: 'abcdefghijklmnop', subLang: 4, subBg: 'box' },
      { audioLang: 'abcdefghijkl', subLang: '', subBg: 'box' },
    ],
    [null, defaultPrefs],
    ['text', defaultPrefs],
  ])('%j', (stored, want) => expect(validPrefs(stored)).toMatchObject(want))

  describe('in local storage', () => {
    afterEach(() => {
      vi.unstubAllGlobals()
      localStorage.clear()
    })

    it('reads what was stored under "velvetcast.player.v1" before, and saves there', () => {
      localStorage.setItem('velvetcast.player.v1', JSON.stringify({ volume: 0.4, fit: 'cover', subLang: 'off' }))
      const prefs = loadPlayerPrefs()
      expect(prefs).toEqual({ ...defaultPrefs, volume: 0.4, fit: 'cover', subLang: 'off' })
      savePlayerPrefs({ ...prefs, muted: true })
      expect(JSON.parse(localStorage.getItem('velvetcast.player.v1')!)).toEqual({ ...prefs, muted: true })
      expect(loadPlayerPrefs().muted).toBe(true)
    })

    it.each([
      ['nothing stored', null],
      ['text that is not JSON', '{"volume": 0.4'],
    ])('%s gives the defaults', (_, raw) => {
      if (raw !== null) localStorage.setItem('velvetcast.player.v1', raw)
      expect(loadPlayerPrefs()).toEqual(defaultPrefs)
    })

    it('storage that refuses reads and writes is silent: the defaults', () => {
      vi.stubGlobal('localStorage', {
        getItem: () => {
          throw new DOMException('denied', 'SecurityError')
        },
        setItem: () => {
          throw new DOMException('full', 'QuotaExceededError')
        },
      })
      expect(() => savePlayerPrefs({ ...defaultPrefs, volume: 0.2 })).not.toThrow()
      expect(loadPlayerPrefs()).toEqual(defaultPrefs)
    })
  })
})

describe('parseSrt', () => {
  it('reads times, strips override blocks and tags, drops bad blocks', () => {
    const text =
      '\uFEFF1\r\n00:00:01,5 --> 00:00:03,250 X1\r\n<font color="red">Hi</font>\r\n\r\n' +
      '2\n00:00:05,000 --> 00:00:04,000\nBackwards\n  \n' +
      '3\n00:10.2 --> 00:12.000\n{\\an8}<i>Top</i> <b>line</b>\n\n' +
      '4\r01:00:00,000 --> 01:00:01,000\r<u>Hour</u>\r\r' +
      '5\n00:00:07,000 --> 00:00:08,000\n<span></span>\n'
    expect(parseSrt(text)).toEqual([
      { start: 1.5, end: 3.25, text: 'Hi' },
      { start: 10.2, end: 12, text: '<i>Top</i> <b>line</b>' },
      { start: 3600, end: 3601, text: '<u>Hour</u>' },
    ])
  })
})

describe('subtitleQuery', () => {
  it.each([
    ['Name · S2 E5', { query: 'Name', season: 2, episode: 5 }],
    ['The Matrix (1999)', { query: 'The Matrix', year: 1999 }],
    ['Dune [Director Cut] (2021)', { query: 'Dune', year: 2021 }],
  ])('%j', (title, want) => expect(subtitleQuery(title)).toEqual(want))
})

describe('subtitleLanguages', () => {
  it('puts the last language first, then the preferred ones, then the table, without repeats', () => {
    const l = subtitleLanguages('pt', ['de-DE', 'xx', 'en-US'])
    expect(l.map((x) => x.lang)).toEqual(['pt', 'de', 'en', 'fr', 'es', 'it', 'nl', 'ar', 'tr', 'pl', 'ru', 'zh'])
    expect(l[0].codes).toEqual(['pt-pt', 'pt-br'])
    expect(l.at(-1)!.codes).toEqual(['zh-cn', 'zh-tw'])
    expect(l[1].label).toBe('German')
  })
})

describe('menu texts', () => {
  it.each([
    ['avc1.64001f,mp4a.40.2', 'H.264 · AAC'],
    ['hvc1.1.6.L93.B0,ac-3', 'HEVC (H.265) · Dolby Digital'],
    ['hev1.1,ec-3,,flac', 'HEVC (H.265) · Dolby Digital Plus · FLAC'],
    ['vp09.00, opus', 'vp09.00 · opus'],
  ])('codecNames %j', (c, want) => expect(codecNames(c)).toBe(want))
  it('writes times, delays and the sleep timer', () => {
    expect([timeText(65), timeText(3725), timeText(NaN)]).toEqual(['1:05', '1:02:05', '--:--'])
    expect([delayText(0), delayText(1.5), delayText(-0.5)]).toEqual(['In sync', '+1.5 s', '-0.5 s'])
    const t0 = 1_000_000
    expect(sleepState(0, t0)).toEqual({ title: 'Sleep timer', active: 0 })
    expect(sleepState(t0 + 30 * 60_000, t0)).toEqual({ title: 'Sleep timer · 30 min left', active: 30 })
    expect(sleepState(t0 + 30 * 60_000, t0 + 60_000)).toEqual({ title: 'Sleep timer · 29 min left', active: undefined })
    expect(sleepState(t0 + 10_000, t0).title).toBe('Sleep timer · 1 min left')
  })
})
