// When the frame pushes: the armed timer, the gap of progress pushes while the player is open, and the push run.

import type { SyncedData, UserData } from './userData'

export const pushDelayMs = 2000
export const playerPushGapMs = 60000
export const pullRetryDelays = [5000, 15000, 60000, 300000]
export const pullEveryWithPlaylistMs = 30000
export const pullEveryWithoutPlaylistMs = 10000

export interface PushState {
  due: number
  last: number
  timer?: ReturnType<typeof setTimeout>
  sent?: UserData
  run: () => void
}

export function newPushState(): PushState {
  return { due: 0, last: 0, run: () => {} }
}

export function schedulePush(state: PushState, delay: number): void {
  const due = Date.now() + delay
  if (state.timer !== undefined && state.due <= due) return
  if (state.timer !== undefined) clearTimeout(state.timer)
  state.due = due
  state.timer = setTimeout(() => {
    state.timer = undefined
    state.run()
  }, delay)
}

export function pushDelay(state: PushState, playerOpen: boolean): number {
  if (!playerOpen) return pushDelayMs
  return Math.max(pushDelayMs, state.last + playerPushGapMs - Date.now())
}

const syncedKeys = [
  'favorites',
  'favoritesChanged',
  'progress',
  'progressCleared',
  'sources',
  'sourcesUpdated',
] as const

function sameAsSent(state: PushState, data: UserData): boolean {
  const sent = state.sent
  return sent !== undefined && syncedKeys.every((k) => sent[k] === data[k])
}

/** Runs a push: `send` pushes the data and merges the answer into the current local data. */
export async function runPush(
  state: PushState,
  data: UserData | undefined,
  send: (data: UserData) => Promise<SyncedData | void>,
): Promise<void> {
  if (state.timer !== undefined) clearTimeout(state.timer)
  state.timer = undefined
  if (!data || sameAsSent(state, data)) return
  state.sent = data
  state.last = Date.now()
  try {
    await send(data)
  } catch {
    if (state.sent === data) state.sent = undefined
  }
}
