import qrcode from 'qrcode-generator'
import { describe, expect, it } from 'vitest'

import type { KeyValueStore } from '../../userdata/localStore'
import {
  deviceName,
  devicePlatform,
  dismissedKeyName,
  dismissNotice,
  manageUrl,
  newUuid,
  pickNotice,
  safeLink,
  spacedKey,
  visibleEmail,
} from './device'
import { qrPath } from './qr'

function memoryStore(initial: Record<string, string> = {}): KeyValueStore & { map: Map<string, string> } {
  const map = new Map(Object.entries(initial))
  return { map, get: (k) => map.get(k) ?? null, set: (k, v) => void map.set(k, v), remove: (k) => void map.delete(k) }
}

describe('notices', () => {
  const rows = [
    { id: 3, message: 'three' },
    { id: 5, message: 'five', platforms: ['ios'] },
    { id: 4, message: 'four' },
  ]
  it('picks the newest notice for this platform, then the next once it is closed', () => {
    const store = memoryStore()
    expect(pickNotice(rows, 'mac', store)?.id).toBe(4)
    dismissNotice(store, 4)
    expect(pickNotice(rows, 'mac', store)?.id).toBe(3)
    expect(pickNotice(rows, 'ios', store)?.id).toBe(5)
    dismissNotice(store, 3)
    expect(pickNotice(rows, 'mac', store)).toBeUndefined()
  })
  it.each([
    ['not JSON', '{', [7]],
    ['not a list', '{"a":1}', [7]],
    ['entries that are not numbers are dropped', '[1,"2",null,3]', [1, 3, 7]],
    ['an id closed again moves to the end', '[7,1]', [1, 7]],
  ])('the dismissed list: %s', (_n, stored, expected) => {
    const store = memoryStore({ [dismissedKeyName]: stored })
    dismissNotice(store, 7)
    expect(JSON.parse(store.map.get(dismissedKeyName)!)).toEqual(expected)
  })
  it('keeps the 50 newest dismissed ids', () => {
    const store = memoryStore({ [dismissedKeyName]: JSON.stringify(Array.from({ length: 60 }, (_, i) => i)) })
    dismissNotice(store, 100)
    const list = JSON.parse(store.map.get(dismissedKeyName)!)
    expect(list).toHaveLength(50)
    expect(list[0]).toBe(11)
    expect(list.at(-1)).toBe(100)
  })
})

describe('device identity and texts', () => {
  it('newUuid: the platform UUID when offered, else a version 4 UUID from random bytes', () => {
    expect(newUuid({ randomUUID: () => 'given', getRandomValues: (a: Uint8Array) => a } as never)).toBe('given')
    const fromBytes = newUuid({
      getRandomValues: <T extends ArrayBufferView | null>(a: T) => (new Uint8Array(a!.buffer).fill(0xff), a),
    } as never)
    expect(fromBytes).toBe('ffffffff-ffff-4fff-bfff-ffffffffffff')
    expect(newUuid(undefined)).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
  })
  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit', 'Linux · Harborview app', 'mac'],
    ['Mozilla/5.0 (Linux; Android 14) Mobile', 'Android · Harborview app', 'android'],
    ['Mozilla/5.0 (iPad; CPU OS 17 like Mac OS X)', 'iPad · Harborview app', 'ios'],
    ['curl/8', 'Web · Harborview app', 'mac'],
  ])('%s', (ua, name, platform) => {
    expect(deviceName(ua)).toBe(name)
    expect(devicePlatform(ua)).toBe(platform)
  })
  it.each([
    ['someone@example.com', 'someone@example.com'],
    ['abc@DEVICE.harborview.invalid', undefined],
    [undefined, undefined],
  ])('visibleEmail(%s)', (email, shown) => expect(visibleEmail(email)).toBe(shown))
  it.each([
    ['127.0.0.1:47131/manage', 'http://127.0.0.1:47131/manage/?code=ABC123'],
    ['localhost:47131/manage', 'http://localhost:47131/manage/?code=ABC123'],
    ['accounts.example.com/manage', 'https://accounts.example.com/manage/?code=ABC123'],
    ['127.example.com', 'https://127.example.com/?code=ABC123'],
  ])('manageUrl on %s', (address, url) => expect(manageUrl('ABC123', address)).toBe(url))
  it.each([
    ['https://example.com/news', 'https://example.com/news'],
    ['http://example.com', 'http://example.com'],
    ['javascript:alert(1)', undefined],
    ['file:///etc/passwd', undefined],
    ['not a url', undefined],
    [null, undefined],
  ])('a notice link %s', (link, shown) => expect(safeLink(link)).toBe(shown))
  it.each([
    ['ABCDEFGH', 'ABCD EFGH'],
    ['ABCDEFGHJKLM', 'ABCD EFGHJKLM'],
    ['ABCDEFG', 'ABCDEFG'],
  ])('spacedKey(%s)', (key, shown) => expect(spacedKey(key)).toBe(shown))
})

describe('qrPath', () => {
  it('draws one unit square per dark module of the smallest code at level M', () => {
    const text = 'http://127.0.0.1:47131/manage/?code=ABC123'
    const { size, path } = qrPath(text)
    const ref = qrcode(0, 'M')
    ref.addData(text)
    ref.make()
    expect(size).toBe(ref.getModuleCount())
    let dark = 0
    for (let y = 0; y < size; y++) for (let x = 0; x < size; x++) if (ref.isDark(y, x)) dark++
    expect(path.match(/M\d+ \d+h1v1h-1z/g)).toHaveLength(dark)
    expect(path.startsWith('M0 0h1v1h-1z')).toBe(true) // the finder pattern's corner
    expect(size).toBe(29) // version 3 holds this text at level M
  })
})
