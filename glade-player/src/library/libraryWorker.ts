// The playlist worker: one library job per worker (see runLibraryJob).

import { runLibraryJob, type LibraryJob } from './libraryJob'

const scope = self as unknown as {
  onmessage: ((e: MessageEvent) => void) | null
  postMessage: (message: unknown) => void
}

let release: (() => void) | undefined
let started = false

scope.onmessage = (e: MessageEvent) => {
  if (e.data === 'next') {
    const r = release
    release = undefined
    r?.()
    return
  }
  if (started) return
  started = true
  void runLibraryJob(
    e.data as LibraryJob,
    (m) => scope.postMessage(m),
    () => new Promise<void>((resolve) => (release = resolve)),
  )
}
