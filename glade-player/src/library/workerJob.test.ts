// The page's side of a job worker: batches are acknowledged with "next" on the next turn, and not while a hold is on
// (the frame holds them while a search's results are drawn).
import { afterEach, describe, expect, it, vi } from 'vitest'
import { holdHandovers, runWorkerJob } from './workerJob'

type Message = { batch: number } | { ok: true } | { ok: false; error: string }

// A worker of the test's own: it records what the page posts and sends what the test tells it to.
class TestWorker {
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
  send(data: Message) {
    this.onmessage?.({ data } as MessageEvent)
  }
  nexts() {
    return this.posted.filter((m) => m === 'next').length
  }
}

function start() {
  const worker = new TestWorker()
  const batches: number[] = []
  const done = runWorkerJob<Message, number[]>({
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

describe('acknowledging batches', () => {
  afterEach(() => vi.useRealTimers())

  it('posts "next" on the next turn after each batch', async () => {
    vi.useFakeTimers()
    const { worker, done } = start()
    expect(worker.posted).toEqual(['the job'])
    worker.send({ batch: 1 })
    expect(worker.nexts()).toBe(0)
    await vi.advanceTimersByTimeAsync(0)
    expect(worker.nexts()).toBe(1)
    worker.send({ ok: true })
    await expect(done).resolves.toEqual([1])
    expect(worker.terminated).toBe(true)
  })

  it('holds every worker\'s "next" while a hold is on, and sends them once the last hold is released', async () => {
    vi.useFakeTimers()
    const a = start()
    const b = start()
    const first = holdHandovers()
    const second = holdHandovers()
    a.worker.send({ batch: 1 })
    b.worker.send({ batch: 1 })
    await vi.advanceTimersByTimeAsync(1000)
    // the batches that came are taken; only the acknowledgement waits
    expect(a.batches).toEqual([1])
    expect([a.worker.nexts(), b.worker.nexts()]).toEqual([0, 0])
    first()
    first() // a release counts once
    await vi.advanceTimersByTimeAsync(1000)
    expect([a.worker.nexts(), b.worker.nexts()]).toEqual([0, 0])
    second()
    await vi.advanceTimersByTimeAsync(0)
    expect([a.worker.nexts(), b.worker.nexts()]).toEqual([1, 1])
    // without a hold, as before
    a.worker.send({ batch: 2 })
    await vi.advanceTimersByTimeAsync(0)
    expect(a.worker.nexts()).toBe(2)
    a.worker.send({ ok: true })
    b.worker.send({ ok: true })
    await expect(a.done).resolves.toEqual([1, 2])
  })

  it('sends nothing to a worker whose job ended while its acknowledgement was held', async () => {
    vi.useFakeTimers()
    const { worker, done } = start()
    const release = holdHandovers()
    worker.send({ batch: 1 })
    await vi.advanceTimersByTimeAsync(0)
    worker.send({ ok: false, error: 'gone' })
    await expect(done).rejects.toThrow('gone')
    release()
    await vi.advanceTimersByTimeAsync(0)
    expect(worker.nexts()).toBe(0)
  })
})
