// The page's side of a job worker: batches are acknowledged with "next" on the next turn; while a hold is on (the
// frame holds one while a search's results are drawn), no message is taken and no batch acknowledged.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { startTestJob as start } from './testing'
import { holdHandovers } from './workerJob'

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
    // the batches that came wait untaken (reading a message's data is what costs the page its time)
    expect([a.batches, b.batches]).toEqual([[], []])
    expect([a.worker.nexts(), b.worker.nexts()]).toEqual([0, 0])
    first()
    first() // a release counts once
    await vi.advanceTimersByTimeAsync(1000)
    expect([a.batches, b.batches]).toEqual([[], []])
    second()
    await vi.advanceTimersByTimeAsync(0)
    expect([a.batches, b.batches]).toEqual([[1], [1]])
    await vi.advanceTimersByTimeAsync(1)
    expect([a.worker.nexts(), b.worker.nexts()]).toEqual([1, 1])
    // without a hold, as before
    a.worker.send({ batch: 2 })
    await vi.advanceTimersByTimeAsync(0)
    expect(a.worker.nexts()).toBe(2)
    a.worker.send({ ok: true })
    b.worker.send({ ok: true })
    await expect(a.done).resolves.toEqual([1, 2])
  })

  it("takes a worker's messages in the order they came, across a hold", async () => {
    vi.useFakeTimers()
    const { worker, batches, done } = start()
    const release = holdHandovers()
    worker.send({ batch: 1 })
    worker.send({ batch: 2 })
    release()
    // a message that comes before the held ones are taken waits behind them
    worker.send({ batch: 3 })
    expect(batches).toEqual([])
    await vi.advanceTimersByTimeAsync(0)
    expect(batches).toEqual([1])
    await vi.advanceTimersByTimeAsync(1)
    expect(batches).toEqual([1, 2])
    worker.send({ ok: true })
    await vi.advanceTimersByTimeAsync(10)
    await expect(done).resolves.toEqual([1, 2, 3])
  })

  it('keeps waiting when a new hold begins before the released messages get their turn', async () => {
    vi.useFakeTimers()
    const { worker, batches } = start()
    const first = holdHandovers()
    worker.send({ batch: 1 })
    first()
    const second = holdHandovers()
    await vi.advanceTimersByTimeAsync(100)
    expect(batches).toEqual([])
    second()
    await vi.advanceTimersByTimeAsync(1)
    expect(batches).toEqual([1])
  })

  it('sends nothing to a worker whose job ended while its messages were held', async () => {
    vi.useFakeTimers()
    const { worker, done } = start()
    const release = holdHandovers()
    worker.send({ batch: 1 })
    worker.send({ ok: false, error: 'gone' })
    const ended = expect(done).rejects.toThrow('gone')
    release()
    await vi.advanceTimersByTimeAsync(10)
    await ended
    expect(worker.nexts()).toBe(0)
    expect(worker.terminated).toBe(true)
  })
})
