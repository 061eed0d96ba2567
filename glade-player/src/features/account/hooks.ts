// The account screens' hooks: a busy action with its error, and the life of a link code.

import { useCallback, useEffect, useState } from 'react'

import type { AccountClient } from './client'

export function useBusy() {
  const [busy, setBusy] = useState(false)
  const [error, setError] = useState<string | undefined>(undefined)
  const run = useCallback(async (action: () => Promise<unknown>) => {
    setBusy(true)
    setError(undefined)
    try {
      await action()
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e))
    } finally {
      setBusy(false)
    }
  }, [])
  return { busy, error, run, setError }
}

export type PairingStatus = 'loading' | 'waiting' | 'expired' | 'added' | 'error'

export function usePairing(account: AccountClient, mode: 'join' | 'add', onAdded?: () => void) {
  const [code, setCode] = useState<string | undefined>(undefined)
  const [status, setStatus] = useState<PairingStatus>('loading')
  const [restarts, setRestarts] = useState(0)

  useEffect(() => {
    let live = true
    let timer: ReturnType<typeof setTimeout> | undefined
    const later = (fn: () => void, ms: number) => {
      timer = setTimeout(() => {
        if (live) fn()
      }, ms)
    }
    const restart = () => setRestarts((n) => n + 1)
    const poll = (c: string, secret: string) => {
      account.pairPoll(c, secret).then(
        (answer) => {
          if (!live) return
          if (answer === 'waiting') later(() => poll(c, secret), 3000)
          else if (answer === 'expired') {
            setStatus('expired')
            later(restart, 1500)
          } else if (answer === 'added') {
            setStatus('added')
            onAdded?.()
          }
        },
        () => {
          if (live) later(() => poll(c, secret), 5000)
        },
      )
    }
    account.pairStart(mode).then(
      ({ code: c, secret }) => {
        if (!live) return
        setCode(c)
        setStatus('waiting')
        later(() => poll(c, secret), 3000)
      },
      () => {
        if (!live) return
        setStatus('error')
        later(restart, 8000)
      },
    )
    return () => {
      live = false
      if (timer !== undefined) clearTimeout(timer)
      setCode(undefined)
      setStatus('loading')
    }
    // onAdded is read when the code is added; a new callback does not make a new code.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [account, mode, restarts])

  const again = useCallback(() => setRestarts((n) => n + 1), [])
  return { code, status, again }
}
