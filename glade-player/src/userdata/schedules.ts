// The frame's synchronisation: the start-up pull with its retries, the periodic pull and the push triggers, as
// hooks the frame mounts once per account client.

import { useEffect, useRef, useState } from 'react'

import {
  newPushState,
  pullEveryWithPlaylistMs,
  pullEveryWithoutPlaylistMs,
  pullRetryDelays,
  pushDelay,
  pushDelayMs,
  runPush,
  schedulePush,
} from './push'
import { applySynced, type SyncedData, type UserData } from './userData'

export interface SyncClient {
  loadSynced(): Promise<SyncedData>
  pushSynced(data: UserData): Promise<SyncedData>
  /** Session changes: the handler gets the new session, or none. */
  onChange(handler: (session: object | null) => void): { unsubscribe: () => void }
}

export interface StartupPull {
  pull(): void
  stop(): void
  readonly succeeded: boolean
}

/**
 * The start-up pull: retried after 5, 15 and 60 s and then every 5 minutes; at once when the network returns, the
 * page becomes visible or a session arrives (refreshed once the account service is back after a start without it),
 * until one succeeds.
 */
export function startStartupPull(
  load: () => Promise<SyncedData>,
  onPulled: (remote: SyncedData) => void,
  onSettled: () => void,
  sessions: Pick<SyncClient, 'onChange'> | undefined,
  events: Pick<Window, 'addEventListener' | 'removeEventListener'> | undefined = globalThis.window,
  doc: Pick<Document, 'addEventListener' | 'removeEventListener' | 'visibilityState'> | undefined = globalThis.document,
): StartupPull {
  let succeeded = false
  let running = false
  let stopped = false
  let failures = 0
  let retry: ReturnType<typeof setTimeout> | undefined
  const pull = () => {
    if (succeeded || running || stopped) return
    if (retry !== undefined) clearTimeout(retry)
    retry = undefined
    running = true
    load().then(
      (remote) => {
        running = false
        if (stopped) return
        succeeded = true
        onPulled(remote)
        onSettled()
        detach()
      },
      () => {
        running = false
        if (stopped) return
        onSettled()
        const delay = pullRetryDelays[Math.min(failures, pullRetryDelays.length - 1)]
        failures++
        retry = setTimeout(pull, delay)
      },
    )
  }
  const onVisible = () => {
    if (doc?.visibilityState !== 'hidden') pull()
  }
  const session = sessions?.onChange((s) => s && pull())
  const detach = () => {
    events?.removeEventListener('online', pull)
    doc?.removeEventListener('visibilitychange', onVisible)
    session?.unsubscribe()
  }
  events?.addEventListener('online', pull)
  doc?.addEventListener('visibilitychange', onVisible)
  pull()
  return {
    pull,
    stop() {
      stopped = true
      if (retry !== undefined) clearTimeout(retry)
      detach()
    },
    get succeeded() {
      return succeeded
    },
  }
}

/**
 * Mounts the pull and push schedules for one account client (the frame mounts it anew, keyed, for another client). `setData` takes an updater of the current data.
 * Gives whether the first pull has settled and `pullNow`.
 */
export function useSynchronisation(
  client: SyncClient,
  data: UserData,
  setData: (update: (current: UserData) => UserData) => void,
  playerOpen: boolean,
): { settled: boolean; pullNow: () => Promise<void> } {
  const [settled, setSettled] = useState(false)
  const [pushing, setPushing] = useState(false)
  const push = useRef(newPushState())

  // The push action, renewed with the current data after every render.
  useEffect(() => {
    const state = push.current
    state.run = () => {
      void runPush(state, pushing ? data : undefined, async (d) => {
        const merged = await client.pushSynced(d)
        setData((current) => applySynced(current, merged))
        return merged
      })
    }
  })

  useEffect(() => {
    const startup = startStartupPull(
      () => client.loadSynced(),
      (remote) => {
        setData((current) => applySynced(current, remote, true))
        setPushing(true)
      },
      () => setSettled(true),
      client,
    )
    return () => startup.stop()
  }, [client, setData])

  // The periodic pull, once settled.
  const inUse = data.activeSourceId !== undefined
  useEffect(() => {
    if (!settled) return
    const timer = setInterval(
      () => {
        if (document.visibilityState === 'hidden') return
        // Merged whatever changed: favourites and progress from another device arrive without a playlist change
        // (the merge keeps the later of each, and gives the current data itself when nothing changes).
        client.loadSynced().then(
          (remote) => setData((current) => applySynced(current, remote)),
          () => {},
        )
      },
      inUse ? pullEveryWithPlaylistMs : pullEveryWithoutPlaylistMs,
    )
    return () => clearInterval(timer)
  }, [client, settled, inUse, setData])

  // Push triggers.
  const first = useRef(true)
  useEffect(() => {
    if (first.current || !pushing) return
    schedulePush(push.current, pushDelayMs)
  }, [data.favorites, data.sources, pushing])
  useEffect(() => {
    if (first.current || !pushing) return
    schedulePush(push.current, pushDelay(push.current, playerOpen))
  }, [data.progress, playerOpen, pushing])
  useEffect(() => {
    first.current = false
    const onHide = () => {
      if (document.visibilityState === 'hidden') push.current.run()
    }
    document.addEventListener('visibilitychange', onHide)
    const state = push.current
    return () => {
      document.removeEventListener('visibilitychange', onHide)
      if (state.timer !== undefined) clearTimeout(state.timer)
    }
  }, [])

  const pullNow = async () => {
    try {
      const remote = await client.loadSynced()
      setData((current) => applySynced(current, remote))
    } catch {
      // the next periodic pull tries again
    }
  }
  return { settled, pullNow }
}
