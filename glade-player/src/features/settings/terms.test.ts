import { describe, expect, it } from 'vitest'
import type { PlaylistSource } from '../../catalogue/types'
import { daysLeft, maskCredentials, providerTerms, sourceAddress } from './terms'

describe('sourceAddress', () => {
  const m3u = (url: string): PlaylistSource => ({ id: '1', name: 'n', kind: 'm3u', url })
  it.each([
    [{ id: '1', name: 'n', kind: 'xtream', server: 'http://panel.example:8080' }, 'panel.example:8080'],
    [{ id: '1', name: 'n', kind: 'xtream', server: 'HTTPS://panel.example' }, 'panel.example'],
    [{ id: '1', name: 'n', kind: 'm3u-file', text: '#EXTM3U' }, 'File on this device'],
    [m3u('https://lists.example/tv.m3u'), 'lists.example/tv.m3u'],
    // a link of 60 characters after the scheme shows its first 48
    [m3u('http://' + 'a'.repeat(60)), 'a'.repeat(48)],
    // credentials in the query are masked before the cut
    [
      m3u('http://tv.example/get.php?username=alice&password=s3cret&type=m3u'),
      'tv.example/get.php?username=***&password=***&typ',
    ],
    [m3u('http://t.example/get.php?token=abc123&password=x'), 't.example/get.php?token=***&password=***'],
  ] as const)('%j', (source, want) => expect(sourceAddress(source as PlaylistSource)).toBe(want))
})

describe('maskCredentials', () => {
  it.each([
    ['http://h/get.php?username=a%20b&pass=1&password=', 'http://h/get.php?username=***&pass=1&password=***'],
    ['http://h/live/alice/secret/1.ts', 'http://h/live/***/***/1.ts'],
    // the segments are masked only when another one follows them
    ['http://h/live/alice/list.m3u', 'http://h/live/***/list.m3u'],
    ['http://h/a.m3u?user=x#username=y', 'http://h/a.m3u?user=x#username=y'],
    ['http://h/a.m3u?Username=x', 'http://h/a.m3u?Username=x'],
    ['http://h/a.m3u?user%6eame=x', 'http://h/a.m3u?user%6eame=***'],
  ])('%s', (url, want) => expect(maskCredentials(url)).toBe(want))
})

describe('providerTerms and days left', () => {
  it('writes the expiry as a British day, short month and year, and the screens at once', () => {
    const expiry = new Date(2026, 2, 5, 12).getTime()
    expect(providerTerms(expiry, 2)).toEqual(['Expires 5 Mar 2026', '2 screens at once'])
    expect(providerTerms(new Date(2027, 10, 21).getTime(), 1)).toEqual(['Expires 21 Nov 2027', '1 screen at once'])
    expect(providerTerms(undefined, 3)).toEqual(['3 screens at once'])
    expect(providerTerms(expiry, undefined)).toEqual(['Expires 5 Mar 2026'])
    expect(providerTerms()).toEqual([])
  })

  it.each([
    [10 * 86_400_000, 10],
    [10 * 86_400_000 - 1, 10],
    [10 * 86_400_000 + 1, 11],
    [1, 1],
    [0, 0],
    [-5 * 86_400_000, 0],
  ])('expiry now + %i ms gives %i days', (ahead, want) => {
    const now = 1_700_000_000_000
    expect(daysLeft(now + ahead, now)).toBe(want)
  })
})
