// The page's root: one account client for the page's life; the boot view, the sign-in screens or the signed-in
// application, following the session.

import type { Session } from '@supabase/supabase-js'
import { useEffect, useState } from 'react'

import {
  AccountClient,
  accountKey,
  accountUrl,
  deviceName,
  devicePlatform,
  hardwareId,
  visibleEmail,
  Welcome,
} from '../features/account'
import { installFreeScrollMarker, installRemoteNavigation } from '../focus'
import { LoadingMark } from '../ui'
import { localStore } from '../userdata/localStore'
import { MainApp } from './MainApp'

let pageClient: AccountClient | undefined
function accountClient(): AccountClient {
  pageClient ??= new AccountClient({
    url: accountUrl,
    anonKey: accountKey,
    kv: localStore,
    deviceName: deviceName(),
    platform: devicePlatform(),
    hardwareId,
  })
  return pageClient
}

interface Registration {
  userId: string
  attempt: number
  error?: string
}

export function AppRoot() {
  const [account] = useState(accountClient)
  const [session, setSession] = useState<Session | null | undefined>(undefined)
  const [attempt, setAttempt] = useState(0)
  const [registration, setRegistration] = useState<Registration | undefined>(undefined)

  useEffect(() => installRemoteNavigation(), [])
  useEffect(() => installFreeScrollMarker(), [])

  useEffect(() => {
    let live = true
    account.session().then(
      (s) => live && setSession((current) => (current === undefined ? s : current)),
      (e: unknown) => {
        console.error(`[account] the session could not be read: ${e instanceof Error ? e.message : String(e)}`)
        if (live) setSession((current) => (current === undefined ? null : current))
      },
    )
    const sub = account.onChange((s) => setSession(s))
    return () => {
      live = false
      sub.unsubscribe()
    }
  }, [account])

  const userId = session === undefined ? undefined : (session?.user.id ?? null)
  useEffect(() => {
    if (userId !== undefined) console.info(`[account] ${userId ? 'signed in' : 'signed out'}`)
  }, [userId])
  useEffect(() => {
    if (!userId) return
    let live = true
    account.registerDevice().then(
      () => live && setRegistration({ userId, attempt }),
      (e: unknown) => live && setRegistration({ userId, attempt, error: e instanceof Error ? e.message : String(e) }),
    )
    return () => {
      live = false
    }
  }, [account, userId, attempt])

  if (userId === null) return <Welcome account={account} />
  const settled = userId !== undefined && registration?.userId === userId && registration.attempt === attempt
  if (!settled)
    return (
      <div className="boot">
        <LoadingMark />
      </div>
    )
  if (registration.error !== undefined)
    return (
      <div className="onboarding">
        <div className="card glass">
          <p className="error">{registration.error}</p>
          <button className="primary" data-initial-focus="" autoFocus onClick={() => setAttempt((n) => n + 1)}>
            Try again
          </button>
        </div>
      </div>
    )
  return <MainApp key={userId} account={account} email={visibleEmail(session?.user.email)} userId={userId} />
}
