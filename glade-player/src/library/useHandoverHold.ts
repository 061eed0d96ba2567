// Holding the workers' handovers while the user searches.

import { useCallback, useEffect, useRef, useState } from 'react'
import { holdHandovers } from './workerJob'

/** How long after the search's opening or its last keystroke the handovers still wait. */
export const searchQuietMs = 1_000

/**
 * Holds the job workers' handovers (`holdHandovers`) while `busy` is true, and for `searchQuietMs` after each call
 * of the returned `touch`. A batch that the page takes between two keystrokes holds its thread for tens of
 * milliseconds, and the next keystroke waits for it: while the user is typing, a guide or playlist arriving in the
 * background waits until the typing pauses.
 */
export function useHandoverHold(busy: boolean): () => void {
  const [recent, setRecent] = useState(false)
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const touch = useCallback(() => {
    setRecent(true)
    clearTimeout(timer.current)
    timer.current = setTimeout(() => setRecent(false), searchQuietMs)
  }, [])
  useEffect(() => () => clearTimeout(timer.current), [])
  const hold = busy || recent
  useEffect(() => (hold ? holdHandovers() : undefined), [hold])
  return touch
}
