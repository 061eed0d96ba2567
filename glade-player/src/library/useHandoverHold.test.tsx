// @vitest-environment happy-dom
// The search's hold on the workers' handovers: while a keystroke's results are drawn, and for a quiet second after
// the search opens or the last keystroke.
import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { startTestJob } from './testing'
import { searchQuietMs, useHandoverHold } from './useHandoverHold'

;(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true

// A search field's stand-in: the button touches the search (a keystroke).
function Searcher({ busy }: { busy: boolean }) {
  const touch = useHandoverHold(busy)
  return <button onClick={touch}>key</button>
}

const wait = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms)
  })

describe('the search holding the handovers', () => {
  afterEach(() => vi.useRealTimers())

  it('holds while busy and for a quiet second after the last touch', async () => {
    vi.useFakeTimers()
    const job = startTestJob()
    const container = document.createElement('div')
    const root = createRoot(container)
    const show = (busy: boolean) => act(() => root.render(<Searcher busy={busy} />))
    const touch = () => act(() => container.querySelector('button')!.click())
    show(false)
    touch()
    job.worker.send({ batch: 1 })
    await wait(searchQuietMs - 200)
    touch() // a keystroke: the quiet second starts again
    await wait(searchQuietMs - 1)
    expect(job.batches).toEqual([])
    await wait(1) // the quiet second ends: the batch is taken on the next turn
    await wait(0)
    expect(job.batches).toEqual([1])

    // busy (a keystroke's results not drawn yet) holds for as long as it lasts
    show(true)
    job.worker.send({ batch: 2 })
    await wait(5 * searchQuietMs)
    expect(job.batches).toEqual([1])
    show(false)
    await wait(0)
    expect(job.batches).toEqual([1, 2])

    // unmounted while holding: the hold goes with it
    touch()
    job.worker.send({ batch: 3 })
    act(() => root.unmount())
    await wait(0)
    expect(job.batches).toEqual([1, 2, 3])
  })
})
