import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { newPushState, pushDelay, runPush, schedulePush } from './push'
import { startStartupPull } from './schedules'
import { emptyUserData, type SyncedData } from './userData'

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(1_000_000)
})
afterEach(() => vi.useRealTimers())

describe('push timing', () => {
  it('an armed push that is due sooner stays; a later one is moved earlier', () => {
    const state = newPushState()
    state.run = vi.fn()
    schedulePush(state, 2000)
    schedulePush(state, 60000)
    vi.advanceTimersByTime(2000)
    expect(state.run).toHaveBeenCalledTimes(1)
    schedulePush(state, 60000)
    schedulePush(state, 2000)
    vi.advanceTimersByTime(2000)
    expect(state.run).toHaveBeenCalledTimes(2)
    vi.advanceTimersByTime(60000)
    expect(state.run).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['player closed', false, 0, 2000],
    ['player open, never pushed', true, 0, 2000],
    ['player open, pushed 10 s ago', true, -10000, 50000],
    ['player open, pushed 59 s ago', true, -59000, 2000],
  ])('pushDelay: %s', (_n, open, lastOffset, delay) => {
    const state = newPushState()
    state.last = lastOffset === 0 ? 0 : Date.now() + lastOffset
    expect(pushDelay(state, open)).toBe(delay)
  })

  it('while the player is open progress pushes at most once a minute', async () => {
    const state = newPushState()
    const sent: number[] = []
    let data = emptyUserData('u')
    state.run = () => void runPush(state, data, async () => void sent.push(Date.now()))
    for (let t = 0; t < 180; t += 5) {
      data = { ...data, progress: { k: { position: t, duration: 999, updated: Date.now(), name: 'x' } } }
      schedulePush(state, pushDelay(state, true))
      await vi.advanceTimersByTimeAsync(5000)
    }
    const gaps = sent.slice(1).map((t, i) => t - sent[i])
    expect(sent.length).toBeGreaterThanOrEqual(3)
    expect(gaps.every((g) => g >= 60000)).toBe(true)
  })

  it('runPush sends nothing without data or when the data was sent already; a failed send is sent again', async () => {
    const state = newPushState()
    const data = emptyUserData('u')
    const send = vi.fn().mockRejectedValueOnce(new Error('offline')).mockResolvedValue(undefined)
    await runPush(state, undefined, send)
    expect(send).not.toHaveBeenCalled()
    await runPush(state, data, send)
    await runPush(state, data, send)
    await runPush(state, data, send)
    expect(send).toHaveBeenCalledTimes(2)
  })
})

describe('start-up pull', () => {
  function target() {
    const listeners = new Map<string, () => void>()
    return {
      listeners,
      visibilityState: 'visible' as DocumentVisibilityState,
      addEventListener: (name: string, fn: () => void) => void listeners.set(name, fn),
      removeEventListener: (name: string) => void listeners.delete(name),
    }
  }

  it('retries after 5, 15 and 60 s, then every 5 minutes, and at once when the network returns', async () => {
    const remote = emptyUserData('u') as SyncedData
    let fail = true
    const calls: number[] = []
    const load = vi.fn(async () => {
      calls.push(Date.now() - 1_000_000)
      if (fail) throw new Error('offline')
      return remote
    })
    const pulled = vi.fn()
    const settled = vi.fn()
    const win = target()
    const doc = target()
    const pull = startStartupPull(load, pulled, settled, undefined, win as never, doc as never)
    await vi.advanceTimersByTimeAsync(5000 + 15000 + 60000 + 300000 + 300000)
    expect(calls).toEqual([0, 5000, 20000, 80000, 380000, 680000])
    expect(settled).toHaveBeenCalled()
    expect(pulled).not.toHaveBeenCalled()
    fail = false
    win.listeners.get('online')!()
    await vi.advanceTimersByTimeAsync(0)
    expect(pulled).toHaveBeenCalledWith(remote)
    expect(pull.succeeded).toBe(true)
    expect(win.listeners.size).toBe(0)
    await vi.advanceTimersByTimeAsync(600000)
    expect(load).toHaveBeenCalledTimes(7)
  })

  it('pulls at once when a session arrives, not at its next retry, until a pull succeeds', async () => {
    let fail = true
    const load = vi.fn(async () => {
      if (fail) throw new Error('Not signed in.')
      return emptyUserData('u') as SyncedData
    })
    const handlers = new Set<(session: object | null) => void>()
    const sessions = {
      onChange(handler: (session: object | null) => void) {
        handlers.add(handler)
        return { unsubscribe: () => void handlers.delete(handler) }
      },
    }
    const pulled = vi.fn()
    startStartupPull(load, pulled, vi.fn(), sessions, target() as never, target() as never)
    await vi.advanceTimersByTimeAsync(5000 + 15000 + 60000 + 1000)
    expect(load).toHaveBeenCalledTimes(4) // the next retry is 5 minutes away
    for (const h of handlers) h(null) // a sign-out: nothing to pull with
    await vi.advanceTimersByTimeAsync(0)
    expect(load).toHaveBeenCalledTimes(4)
    fail = false
    for (const h of handlers) h({}) // the session refreshed
    await vi.advanceTimersByTimeAsync(0)
    expect(load).toHaveBeenCalledTimes(5)
    expect(pulled).toHaveBeenCalled()
    expect(handlers.size).toBe(0)
  })

  it('stops its retries when the client goes', async () => {
    const load = vi.fn(async () => {
      throw new Error('offline')
    })
    const pull = startStartupPull(load, vi.fn(), vi.fn(), undefined, target() as never, target() as never)
    await vi.advanceTimersByTimeAsync(0)
    pull.stop()
    await vi.advanceTimersByTimeAsync(3_600_000)
    expect(load).toHaveBeenCalledTimes(1)
  })
})
