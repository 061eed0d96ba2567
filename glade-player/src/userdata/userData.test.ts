import { describe, expect, it } from 'vitest'

import type { PlaylistSource } from '../catalogue/types'
import type { KeyValueStore } from './localStore'
import {
  applySynced,
  clearProgress,
  deepEqual,
  emptyUserData,
  isValidSource,
  loadUserData,
  mergeUserData,
  saveUserData,
  sourceKey,
  toggleFavorite,
  userDataKey,
  type UserData,
} from './userData'

const synced = (over: Partial<UserData> = {}): UserData => ({ ...emptyUserData('u1'), pulled: true, ...over })
const m3u = (id: string, url = `http://${id}`): PlaylistSource => ({ id, name: id, kind: 'm3u', url })
const file = (id: string): PlaylistSource => ({ id, name: id, kind: 'm3u-file', text: '#EXTM3U' })

function memoryStore(initial: Record<string, string> = {}): KeyValueStore & { map: Map<string, string> } {
  const map = new Map(Object.entries(initial))
  return { map, get: (k) => map.get(k) ?? null, set: (k, v) => void map.set(k, v), remove: (k) => void map.delete(k) }
}

describe('mergeUserData: favourites', () => {
  it.each([
    ['removed on A at 20, present on B at 10: removed', [], { i: 20 }, ['i'], { i: 10 }, []],
    ['added again on B at 30 after A removed it at 20: stays', [], { i: 20 }, ['i'], { i: 30 }, ['i']],
    ['in one list only, no times anywhere: stays', ['i'], {}, [], {}, ['i']],
    ['equal times: stays', ['i'], { i: 5 }, [], { i: 5 }, ['i']],
    ['local order first, then the remote items', ['a', 'b'], {}, ['c', 'a'], {}, ['a', 'b', 'c']],
  ])('%s', (_name, lList, lTimes, rList, rTimes, expected) => {
    const merged = mergeUserData(
      synced({ favorites: { k: lList }, favoritesChanged: { k: lTimes } }),
      synced({ favorites: { k: rList }, favoritesChanged: { k: rTimes } }),
    )
    expect(merged.favorites.k).toEqual(expected)
  })

  it('keeps an emptied list and the later change time per item', () => {
    const merged = mergeUserData(
      synced({ favorites: { k: [] }, favoritesChanged: { k: { i: 20, j: 1 } } }),
      synced({ favorites: {}, favoritesChanged: { k: { i: 10, j: 7 }, other: { x: 3 } } }),
    )
    expect(merged.favorites).toEqual({ k: [] })
    expect(merged.favoritesChanged).toEqual({ k: { i: 20, j: 7 }, other: { x: 3 } })
  })
})

describe('mergeUserData: progress', () => {
  const entry = (updated: number, position = 1) => ({ position, duration: 100, updated, name: 'Film' })
  it('drops entries from before the latest clear and keeps later ones from either side', () => {
    const merged = mergeUserData(
      synced({ progress: { a: entry(5), b: entry(50) }, progressCleared: 0 }),
      synced({ progress: { c: entry(8) }, progressCleared: 10 }),
    )
    expect(merged.progressCleared).toBe(10)
    expect(Object.keys(merged.progress)).toEqual(['b'])
  })
  it.each([
    ['the later entry wins', entry(10, 1), entry(20, 2), 2],
    ['the local later entry wins', entry(30, 1), entry(20, 2), 1],
    ['on equal times the remote entry wins', entry(10, 1), entry(10, 2), 2],
  ])('%s', (_n, local, remote, position) => {
    expect(
      mergeUserData(synced({ progress: { k: local } }), synced({ progress: { k: remote } })).progress.k.position,
    ).toBe(position)
  })
})

describe('mergeUserData: playlists', () => {
  it.each([
    ['the later remote list is taken', [m3u('a')], 10, [m3u('b')], 20, ['b']],
    ['the later local list is kept', [m3u('a')], 30, [m3u('b')], 20, ['a']],
    [
      'equal times: both, local first, no duplicate keys',
      [m3u('a'), m3u('c')],
      20,
      [m3u('b'), m3u('a2', 'http://a')],
      20,
      ['a', 'c', 'b'],
    ],
  ])('%s', (_n, l, lt, r, rt, ids) => {
    const merged = mergeUserData(synced({ sources: l, sourcesUpdated: lt }), synced({ sources: r, sourcesUpdated: rt }))
    expect(merged.sources.map((s) => s.id)).toEqual(ids)
    expect(merged.sourcesUpdated).toBe(Math.max(lt, rt))
  })

  it('a file playlist stays on its device, after the synced ones, and is never taken from the remote side', () => {
    const merged = mergeUserData(
      synced({ sources: [file('f'), m3u('a')], sourcesUpdated: 5 }),
      synced({ sources: [m3u('b'), file('g')], sourcesUpdated: 9 }),
    )
    expect(merged.sources.map((s) => s.id)).toEqual(['b', 'f'])
  })

  it('before its first pull a device merges playlists as a union, whatever the times', () => {
    // Never pulled (sourcesUpdated 0 until now); a playlist added while offline at time 50.
    const device = { ...emptyUserData('u1'), sources: [m3u('mine')], sourcesUpdated: 50 }
    const account = synced({ sources: [m3u('acc1'), m3u('acc2')], sourcesUpdated: 40 })
    expect(mergeUserData(device, account).sources.map((s) => s.id)).toEqual(['mine', 'acc1', 'acc2'])
    const pulled = applySynced(device, account, true)
    expect(pulled.pulled).toBe(true)
    // After that pull the later-wins rule holds again.
    const later = synced({ sources: [m3u('acc1')], sourcesUpdated: 60 })
    expect(applySynced(pulled, later).sources.map((s) => s.id)).toEqual(['acc1'])
  })

  it('keeps the identity of unchanged fields', () => {
    const local = synced({ favorites: { k: ['a'] }, sources: [m3u('a')] })
    const merged = mergeUserData(local, structuredClone(local))
    expect(merged.favorites).toBe(local.favorites)
    expect(merged.sources).toBe(local.sources)
  })
})

describe('applySynced', () => {
  it('returns the local data itself when nothing changes', () => {
    const local = synced({ sources: [m3u('a')], activeSourceId: 'a' })
    expect(applySynced(local, structuredClone(local))).toBe(local)
  })
  it.each([
    ['the same id stays active', 'a', [m3u('a'), m3u('b')], 'a'],
    ['a vanished id gives way to the playlist with the same key', 'old', [m3u('b'), m3u('new', 'http://old')], 'new'],
    ['else the first playlist', 'zzz', [m3u('b'), m3u('c')], 'b'],
  ])('%s', (_n, active, remoteSources, expected) => {
    const local = synced({ sources: [m3u(active)], activeSourceId: active, sourcesUpdated: 1 })
    expect(applySynced(local, synced({ sources: remoteSources, sourcesUpdated: 2 })).activeSourceId).toBe(expected)
  })
  it('no playlists: none active', () => {
    const local = synced({ sources: [m3u('a')], activeSourceId: 'a', sourcesUpdated: 1 })
    expect(applySynced(local, synced({ sources: [], sourcesUpdated: 2 })).activeSourceId).toBeUndefined()
  })
})

describe('small operations', () => {
  it.each([
    [
      { id: '1', name: 'n', kind: 'xtream', server: 'HTTP://Panel.example:8080//', username: 'me', password: 'p' },
      'x:http://panel.example:8080|me',
    ],
    [
      { id: '2', name: 'n', kind: 'xtream', server: 'http://panel.example:8080', username: 'me', password: 'q' },
      'x:http://panel.example:8080|me',
    ],
    [{ id: '3', name: 'n', kind: 'm3u', url: 'http://a/list.m3u' }, 'u:http://a/list.m3u'],
    [{ id: '4', name: 'Local', kind: 'm3u-file' }, 'f:Local'],
  ] as [PlaylistSource, string][])('sourceKey %#', (source, key) => expect(sourceKey(source)).toBe(key))

  it.each([
    [{ id: '1', name: 'n', kind: 'xtream', server: 's', username: 'u', password: 'p' }, true],
    [{ id: '1', name: 'n', kind: 'xtream', server: 's', username: 'u' }, false],
    [{ id: '1', name: 'n', kind: 'm3u', url: 'u' }, true],
    [{ id: 1, name: 'n', kind: 'm3u', url: 'u' }, false],
    [{ id: '1', name: 'n', kind: 'm3u-file', text: '' }, false],
    [null, false],
    [['x'], false],
  ])('isValidSource %#', (record, valid) => expect(isValidSource(record)).toBe(valid))

  it('toggleFavorite adds at the end, removes, and records the time', () => {
    let d = toggleFavorite(synced(), 'k', 'a', 1)
    d = toggleFavorite(d, 'k', 'b', 2)
    expect(d.favorites.k).toEqual(['a', 'b'])
    d = toggleFavorite(d, 'k', 'a', 3)
    expect(d.favorites.k).toEqual(['b'])
    expect(d.favoritesChanged.k).toEqual({ a: 3, b: 2 })
  })

  it('clearProgress empties the history and records the time', () => {
    const d = clearProgress(synced({ progress: { k: { position: 1, duration: 2, updated: 3, name: 'x' } } }), 99)
    expect(d.progress).toEqual({})
    expect(d.progressCleared).toBe(99)
  })

  it.each([
    [1, 1, true],
    [{ a: [1, { b: 2 }] }, { a: [1, { b: 2 }] }, true],
    [{ a: 1 }, { a: 1, b: undefined }, false],
    [[1], { 0: 1 }, false],
    [null, {}, false],
    [{ a: 1 }, { b: 1 }, false],
  ])('deepEqual %#', (a, b, equal) => expect(deepEqual(a, b)).toBe(equal))
})

describe('the local record', () => {
  it('reads defaults without text or with text that does not parse', () => {
    expect(loadUserData(memoryStore(), 'u1')).toEqual(emptyUserData('u1'))
    expect(loadUserData(memoryStore({ [userDataKey]: '{oops' }), 'u1')).toEqual(emptyUserData('u1'))
  })
  it('keeps file texts out of local storage', () => {
    const store = memoryStore()
    saveUserData(store, synced({ sources: [file('f'), m3u('a')] }))
    const stored = JSON.parse(store.map.get(userDataKey)!)
    expect(stored.sources[0]).toEqual({ id: 'f', name: 'f', kind: 'm3u-file' })
    expect(loadUserData(store, 'u1').sources.map((s) => s.id)).toEqual(['f', 'a'])
  })
  it("replaces another user's copy by empty data but keeps this device's file playlists", () => {
    const store = memoryStore()
    saveUserData(store, { ...synced({ sources: [m3u('theirs'), file('f')], favorites: { k: ['x'] } }), owner: 'other' })
    const mine = loadUserData(store, 'u1')
    expect(mine.owner).toBe('u1')
    expect(mine.favorites).toEqual({})
    expect(mine.sources.map((s) => s.id)).toEqual(['f'])
  })
})
