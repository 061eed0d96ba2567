// The account client: the page's side of the account service, over supabase-js.

import { createClient, type Session, type SupabaseClient } from '@supabase/supabase-js'

import type { KeyValueStore } from '../../userdata/localStore'
import { loadSynced, pushSynced, readSynced } from '../../userdata/sync'
import type { SyncedData, UserData } from '../../userdata/userData'
import { deviceKeyName, dismissNotice, newUuid, pickNotice, type LinkedDevice, type ServiceNotice } from './device'
import { termsVersion } from './settings'

export interface AccountConfig {
  url: string
  anonKey: string
  kv: KeyValueStore
  deviceName: string
  platform?: string
  hardwareId: () => Promise<string | undefined>
}

export const unreachableText = 'Could not reach the server. Check your internet connection.'
const serverErrorText = 'Server error. Please try again.'

// The client library refreshes an access token that runs out within this margin before it uses it (three of its
// 30 s ticks).
const refreshMarginMs = 90_000

/**
 * Whether the session's access token has to be refreshed before it can be used: it has run out, or runs out within
 * the client library's margin. Its refresh needs the service, which may be out of reach.
 */
export function needsRefresh(session: Session, now = Date.now()): boolean {
  return session.expires_at !== undefined && session.expires_at * 1000 - now < refreshMarginMs
}

async function safeHardwareId(cfg: AccountConfig): Promise<string | undefined> {
  try {
    return await cfg.hardwareId()
  } catch {
    return undefined
  }
}

export class AccountClient {
  readonly sb: SupabaseClient
  readonly cfg: AccountConfig
  readonly deviceKey: string
  private webKeyRequest: Promise<unknown> = Promise.resolve()
  private handlers = new Set<(session: Session | null) => void>()
  private readonly storageKey: string

  constructor(cfg: AccountConfig) {
    this.cfg = cfg
    const host = new URL(cfg.url).hostname.split('.')[0]
    this.storageKey = `sb-${host}-auth-token`
    this.sb = createClient(cfg.url, cfg.anonKey, {
      auth: {
        storage: {
          getItem: (k) => cfg.kv.get(k),
          setItem: (k, v) => cfg.kv.set(k, v),
          removeItem: (k) => cfg.kv.remove(k),
        },
        storageKey: this.storageKey,
        persistSession: true,
        autoRefreshToken: true,
        detectSessionInUrl: false,
      },
    })
    let key = cfg.kv.get(deviceKeyName)
    if (!key) {
      key = newUuid()
      cfg.kv.set(deviceKeyName, key)
    }
    this.deviceKey = key
  }

  /**
   * The session kept on this device, read from storage without waiting for the service. The client library keeps a
   * session whose refresh failed for want of a connection (only a sign-out, or the service's word that the session
   * is gone, removes it), so a session whose access token has run out is given as stored; the refreshed session, or
   * the end of the session, comes through `onChange`.
   */
  session(): Promise<Session | null> {
    return Promise.resolve(this.storedSession())
  }

  private storedSession(): Session | null {
    let stored: Partial<Session> | null
    try {
      stored = JSON.parse(this.cfg.kv.get(this.storageKey) ?? 'null') as Partial<Session> | null
    } catch {
      return null
    }
    if (typeof stored !== 'object' || stored === null) return null
    const { access_token, refresh_token, expires_at, user } = stored
    const valid = typeof access_token === 'string' && typeof refresh_token === 'string' && expires_at !== undefined
    return valid && typeof user?.id === 'string' ? (stored as Session) : null
  }

  /**
   * Subscribes to session changes. While the client library has no session to give but one is still stored (its
   * refresh failed for want of a connection), the handler gets the stored one: the device stays signed in.
   */
  onChange(handler: (session: Session | null) => void): { unsubscribe: () => void } {
    this.handlers.add(handler)
    const { data } = this.sb.auth.onAuthStateChange((_event, session) => handler(session ?? this.storedSession()))
    return {
      unsubscribe: () => {
        this.handlers.delete(handler)
        data.subscription.unsubscribe()
      },
    }
  }

  private async verify(tokenHash: unknown): Promise<boolean> {
    if (typeof tokenHash !== 'string') return false
    try {
      const { data, error } = await this.sb.auth.verifyOtp({ token_hash: tokenHash, type: 'email' })
      return !error && !!data.session
    } catch {
      return false
    }
  }

  async startDevice(): Promise<void> {
    const hardwareId = await safeHardwareId(this.cfg)
    const answer = (await this.call('device', { action: 'start', hardwareId, terms: termsVersion })) as {
      tokenHash?: unknown
    }
    if (!(await this.verify(answer?.tokenHash))) throw new Error('Could not start. Please try again.')
  }

  /**
   * Signs this device out (and so unlinks it): only its own session ends. A global sign-out would end the session
   * of every linked device, and a device account has no e-mail or password to come back with. When the service
   * cannot be told, the client library keeps its session, so the stored session is removed here and the
   * signed-out state reported.
   */
  async signOut(): Promise<void> {
    try {
      const { error } = await this.sb.auth.signOut({ scope: 'local' })
      if (!error) return
    } catch {
      // removed by hand below
    }
    this.cfg.kv.remove(this.storageKey)
    this.cfg.kv.remove(`${this.storageKey}-user`)
    this.cfg.kv.remove(`${this.storageKey}-code-verifier`)
    for (const h of [...this.handlers]) h(null)
  }

  async registerDevice(): Promise<void> {
    const { error } = await this.sb.rpc('register_device', {
      p_device_key: this.deviceKey,
      p_name: this.cfg.deviceName,
      p_platform: this.cfg.platform ?? 'mac',
    })
    if (error) throw new Error(error.message)
  }

  async notice(): Promise<ServiceNotice | undefined> {
    try {
      const { data, error } = await this.sb
        .from('notices')
        .select('id, message, link, platforms')
        .order('id', { ascending: false })
        .limit(20)
      if (error || !Array.isArray(data)) return undefined
      return pickNotice(data as ServiceNotice[], this.cfg.platform ?? 'web', this.cfg.kv)
    } catch {
      return undefined
    }
  }

  closeNotice(id: number): void {
    dismissNotice(this.cfg.kv, id)
  }

  async devices(): Promise<LinkedDevice[]> {
    const { data, error } = await this.sb
      .from('devices')
      .select('id, device_key, name, platform, last_seen')
      .order('last_seen', { ascending: false })
    if (error) throw new Error(error.message)
    return (data ?? []) as LinkedDevice[]
  }

  async removeDevice(id: string): Promise<void> {
    const { error } = await this.sb.from('devices').delete().eq('id', id)
    if (error) throw new Error(error.message)
  }

  async call(name: string, body: Record<string, unknown>): Promise<unknown> {
    let result
    try {
      result = await this.sb.functions.invoke(name, { body })
    } catch {
      throw new Error(unreachableText)
    }
    const { data, error } = result
    if (!error) return data
    const context = (error as { context?: unknown }).context
    if (error.name === 'FunctionsHttpError' && context instanceof Response) {
      let text: unknown
      try {
        text = ((await context.json()) as { error?: unknown })?.error
      } catch {
        text = undefined
      }
      throw new Error(typeof text === 'string' && text ? text : serverErrorText)
    }
    throw new Error(unreachableText)
  }

  async pairStart(mode: 'join' | 'add' = 'join'): Promise<{ code: string; secret: string }> {
    const hardwareId = mode === 'join' ? await safeHardwareId(this.cfg) : undefined
    return (await this.call('pair', { action: 'start', mode, deviceName: this.cfg.deviceName, hardwareId })) as {
      code: string
      secret: string
    }
  }

  async pairPoll(code: string, secret: string): Promise<string> {
    const answer = (await this.call('pair', { action: 'poll', code, secret })) as {
      status?: string
      tokenHash?: unknown
    }
    if (answer?.status === 'approved') {
      if (!(await this.verify(answer.tokenHash))) throw new Error('Could not sign in. Please get a new code.')
    }
    return String(answer?.status)
  }

  async pairApprove(code: string): Promise<string> {
    const answer = (await this.call('pair', { action: 'approve', code })) as { deviceName?: string }
    return String(answer?.deviceName ?? '')
  }

  webKey(reset = false): Promise<{ deviceId: string; key: string }> {
    const previous = this.webKeyRequest
    const request = previous
      .catch(() => undefined)
      .then(() => this.call('manage', { action: 'key', deviceKey: this.deviceKey, reset })) as Promise<{
      deviceId: string
      key: string
    }>
    this.webKeyRequest = request
    return request
  }

  async findSubtitles(query: Record<string, unknown>, languages: string[]): Promise<unknown[]> {
    const answer = (await this.call('subtitles', { action: 'search', ...query, languages })) as { results?: unknown[] }
    return answer?.results ?? []
  }

  async subtitleText(id: string): Promise<string> {
    const answer = (await this.call('subtitles', { action: 'download', id })) as { text?: string }
    return answer?.text ?? ''
  }

  readSynced() {
    return readSynced(this.sb)
  }
  loadSynced(): Promise<SyncedData> {
    return loadSynced(this.sb)
  }
  pushSynced(data: UserData): Promise<SyncedData> {
    return pushSynced(this.sb, data)
  }
}
