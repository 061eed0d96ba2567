// A job worker of the tests' own, for the page's side of worker jobs.
import { runWorkerJob } from './workerJob'

export type TestMessage = { batch: number } | { ok: true } | { ok: false; error: string }

// A worker of the test's own: it records what the page posts and sends what the test tells it to.
export class TestWorker {
  posted: unknown[] = []
  terminated = false
  onmessage: ((e: MessageEvent) => void) | null = null
  onerror: ((e: ErrorEvent) => void) | null = null
  postMessage(m: unknown) {
    this.posted.push(m)
  }
  terminate() {
    this.terminated = true
  }
  send(data: TestMessage) {
    this.onmessage?.({ data } as MessageEvent)
  }
  nexts() {
    return this.posted.filter((m) => m === 'next').length
  }
}

/** A job on a `TestWorker` whose `take` records each batch's number. */
export function startTestJob() {
  const worker = new TestWorker()
  const batches: number[] = []
  const done = runWorkerJob<TestMessage, number[]>({
    start: () => worker as unknown as Worker,
    job: 'the job',
    take: (m) => {
      if ('batch' in m) batches.push(m.batch)
      return true
    },
    result: () => batches,
    notStarted: (e) => Promise.reject(e),
    failed: (ev) => Promise.reject(new Error(ev.message)),
  })
  return { worker, batches, done }
}
