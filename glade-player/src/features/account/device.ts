// The device's identity and the small helpers of the account screens.

import type { KeyValueStore } from '../../userdata/localStore'
import { deviceEmailDomain, managerAddress } from './settings'

export const deviceKeyName = 'glade.device.v1'
export const dismissedKeyName = 'glade.notices.dismissed.v1'

export function newUuid(
  cryptoApi: (Pick<Crypto, 'getRandomValues'> & { randomUUID?: () => string }) | undefined = globalThis.crypto,
): string {
  if (cryptoApi?.randomUUID) return cryptoApi.randomUUID()
  const bytes = new Uint8Array(16)
  if (cryptoApi?.getRandomValues) cryptoApi.getRandomValues(bytes)
  else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256)
  bytes[6] = (bytes[6] & 0x0f) | 0x40
  bytes[8] = (bytes[8] & 0x3f) | 0x80
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
}

export function hardwareId(): Promise<string | undefined> {
  const id = (globalThis as { __ZELK_DEVICE_ID__?: unknown }).__ZELK_DEVICE_ID__
  return Promise.resolve(typeof id === 'string' && id ? `app:${id}` : undefined)
}

export function deviceName(userAgent = globalThis.navigator?.userAgent ?? ''): string {
  const system = ['Android', 'iPad', 'iPhone', 'Mac', 'Windows', 'Linux'].find((s) => userAgent.includes(s)) ?? 'Web'
  return `${system} · Harborview app`
}

export function devicePlatform(userAgent = globalThis.navigator?.userAgent ?? ''): string {
  if (userAgent.includes('Android')) return 'android'
  if (userAgent.includes('iPhone') || userAgent.includes('iPad')) return 'ios'
  return 'mac'
}

export interface ServiceNotice {
  id: number
  message: string
  link?: string | null
  platforms?: string[] | null
}

export interface LinkedDevice {
  id: string
  device_key: string
  name: string
  platform: string
  last_seen: string
}

function dismissed(storage: KeyValueStore): number[] {
  try {
    const v = JSON.parse(storage.get(dismissedKeyName) ?? '[]')
    return Array.isArray(v) ? v.filter((x): x is number => typeof x === 'number') : []
  } catch {
    return []
  }
}

export function pickNotice(rows: ServiceNotice[], platform: string, storage: KeyValueStore): ServiceNotice | undefined {
  const gone = new Set(dismissed(storage))
  return [...rows]
    .sort((a, b) => b.id - a.id)
    .find((n) => !gone.has(n.id) && (!n.platforms || n.platforms.length === 0 || n.platforms.includes(platform)))
}

export function dismissNotice(storage: KeyValueStore, id: number): void {
  const list = [...dismissed(storage).filter((x) => x !== id), id].slice(-50)
  storage.set(dismissedKeyName, JSON.stringify(list))
}

export function visibleEmail(email: string | undefined | null): string | undefined {
  if (!email || email.toLowerCase().endsWith(`@${deviceEmailDomain}`)) return undefined
  return email
}

/** True for a loopback web-manager address (the local default), which answers plain http. */
function isLoopback(address: string): boolean {
  const host = address.split('/')[0].replace(/:\d+$/, '')
  return host === 'localhost' || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host)
}

export function manageUrl(code: string, address = managerAddress): string {
  return `${isLoopback(address) ? 'http://' : 'https://'}${address}/?code=${code}`
}

/** A notice's link is shown as a link only when it is an http or https address. */
export function safeLink(link: string | null | undefined): string | undefined {
  if (!link) return undefined
  try {
    const url = new URL(link)
    return url.protocol === 'http:' || url.protocol === 'https:' ? link : undefined
  } catch {
    return undefined
  }
}

/** A code as shown: two groups of three joined by a blank. */
export function spacedCode(code: string): string {
  return code.length > 3 ? `${code.slice(0, 3)} ${code.slice(3)}` : code
}

/** A device key as shown: a blank after its fourth character. */
export function spacedKey(key: string): string {
  return key.length >= 8 ? `${key.slice(0, 4)} ${key.slice(4)}` : key
}
