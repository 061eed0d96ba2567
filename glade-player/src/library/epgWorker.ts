// The guide worker: one guide job per worker (see runGuideJob).

import { runGuideJob, type GuideJob } from '../catalogue/guide'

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
  void runGuideJob(
    e.data as GuideJob,
    (m) => scope.postMessage(m),
    () => new Promise<void>((resolve) => (release = resolve)),
  )
}
