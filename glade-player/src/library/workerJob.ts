// The page's side of a job worker (the worker's side is serveOneJob): start the worker, send it its job, take its
// messages, acknowledge each batch with "next" once the page has taken it, and settle with the last message.

/** The last message of a job. */
export type JobEnd = { ok: true } | { ok: false; error: string }

export interface WorkerJob<M extends object, R> {
  /** Starts the worker; written at the call site as `new Worker(new URL('./x.ts', import.meta.url), ...)`. */
  start: () => Worker
  /** The first message, the job itself. */
  job: unknown
  /** Takes a message before the last; true for a batch, which the worker waits to have acknowledged. */
  take: (message: Exclude<M, JobEnd>) => boolean
  /** The result of a job that ended with ok. */
  result: (end: Extract<M, { ok: true }>) => R
  /** The outcome when the worker cannot be started: a fallback, or the failure. */
  notStarted: (error: unknown) => Promise<R>
  /** The outcome when the worker fails: a fallback, or the failure. */
  failed: (event: ErrorEvent) => Promise<R>
  /** Stops the job: the worker ends and the run fails with `stoppedText`. */
  signal?: AbortSignal
  stoppedText?: string
}

// While a hold is on, the page takes no message from a job worker and acknowledges no batch: a worker handing over
// a guide or a playlist in the background waits. Taking a batch (the browser decodes a message's data when it is
// first read) holds the page's thread for tens of milliseconds, and between the slices of a search's render that
// made a keystroke's results come several times later.
let holds = 0
let held: (() => void)[] = []

/** Holds back the messages and batches of every job worker until the returned release is called. */
export function holdHandovers(): () => void {
  holds++
  let released = false
  return () => {
    if (released) return
    released = true
    holds--
    if (holds > 0) return
    const waiting = held
    held = []
    // each looks again when its turn comes: a new hold may have begun by then
    for (const go of waiting) setTimeout(() => unlessHeld(go), 0)
  }
}

function unlessHeld(go: () => void): void {
  if (holds > 0) held.push(go)
  else go()
}

export function runWorkerJob<M extends object, R>(run: WorkerJob<M, R>): Promise<R> {
  return new Promise<R>((resolve, reject) => {
    const { signal } = run
    if (signal?.aborted) {
      reject(new Error(run.stoppedText))
      return
    }
    let worker: Worker
    try {
      worker = run.start()
    } catch (e) {
      run.notStarted(e).then(resolve, reject)
      return
    }
    let settled = false
    const stop = () => {
      settled = true
      worker.terminate()
      reject(new Error(run.stoppedText))
    }
    signal?.addEventListener('abort', stop, { once: true })
    const finish = () => {
      settled = true
      worker.terminate()
      signal?.removeEventListener('abort', stop)
    }
    const take = (e: MessageEvent<M>) => {
      if (settled) return
      const m = e.data
      if (typeof m !== 'object' || m === null) return
      if (!('ok' in m)) {
        if (run.take(m as Exclude<M, JobEnd>))
          setTimeout(
            () =>
              unlessHeld(() => {
                if (!settled) worker.postMessage('next')
              }),
            0,
          )
        return
      }
      finish()
      const end = m as M & JobEnd
      if (end.ok) resolve(run.result(end as Extract<M, { ok: true }>))
      else reject(new Error(end.error))
    }
    // A worker's messages are taken in order, one a turn, and none while a hold is on.
    const inbox: MessageEvent<M>[] = []
    const takeNext = () => {
      const e = inbox.shift()
      if (!e) return
      if (inbox.length > 0) setTimeout(() => unlessHeld(takeNext), 0)
      take(e)
    }
    worker.onmessage = (e: MessageEvent<M>) => {
      inbox.push(e)
      if (inbox.length === 1) unlessHeld(takeNext)
    }
    worker.onerror = (ev: ErrorEvent) => {
      ev.preventDefault()
      if (settled) return
      finish()
      run.failed(ev).then(resolve, reject)
    }
    worker.postMessage(run.job)
  })
}
