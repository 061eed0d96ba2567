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
  needsRefresh,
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
  // The user whose application opened on a session that still needed its refresh, before this device registered.
  const [openedEarly, setOpenedEarly] = useState<string | undefined>(undefined)

  useEffect(() => installRemoteNavigation(), [])
  useEffect(() => installFreeScrollMarker(), [])

  useEffect(() => {
    let live = true
    account.session().then(
      (s) => {
        if (!live) return
        setSession((current) => (current === undefined ? s : current))
        // A stored session whose access token has run out opens the application at once on the stored data and the
        // cached library: its refresh waits for the service, which may be out of reach (the client library then
        // tries for half a minute, and again every half minute, keeping the session).
        if (s && needsRefresh(s)) setOpenedEarly(s.user.id)
      },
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
  // The device registers with a session the service accepts: one still to be refreshed registers once refreshed.
  const usable = session ? !needsRefresh(session) : false
  useEffect(() => {
    if (userId !== undefined) console.info(`[account] ${userId ? 'signed in' : 'signed out'}`)
  }, [userId])
  useEffect(() => {
    if (!userId || !usable) return
    let live = true
    account.registerDevice().then(
      () => live && setRegistration({ userId, attempt }),
      (e: unknown) => {
        const error = e instanceof Error ? e.message : String(e)
        console.error(`[account] this device could not be registered: ${error}`)
        if (live) setRegistration({ userId, attempt, error })
      },
    )
    return () => {
      live = false
    }
  }, [account, userId, usable, attempt])

  if (userId === null) return <Welcome account={account} />
  const boot = (
    <div className="boot">
      <LoadingMark />
    </div>
  )
  if (userId === undefined) return boot
  // An application that opened early stays open: a registration that fails then is logged, and tried again at the
  // next start.
  const early = openedEarly === userId
  const settled = registration?.userId === userId && registration.attempt === attempt
  if (!early && !settled) return boot
  if (!early && registration?.error !== undefined)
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
