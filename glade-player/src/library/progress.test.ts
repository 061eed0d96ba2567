import { describe, expect, it } from 'vitest'
import { ProgressTracker } from './progress'

describe('progress', () => {
  it('follows the expected size, or the estimate without one', () => {
    const t = new ProgressTracker(() => {})
    t.start('live')
    t.bytes('live', 3_000_000)
    t.start('movie', 10_000_000)
    t.bytes('movie', 5_000_000)
    expect(t.partPercent('live')).toBe(63)
    expect(t.partPercent('movie')).toBe(50)
    t.bytes('movie', 20_000_000)
    expect(t.partPercent('movie')).toBe(99)
    t.end('live', 100)
    t.start('series')
    t.end('series', -1)
    // weights: live 3e6 (100), movie 1e7 (99), series 6e7 (failed, 0)
    expect(t.snapshot()).toEqual({
      overall: Math.round((3e6 * 100 + 1e7 * 99) / 7.3e7),
      part: { live: 100, movie: 99, series: -1 },
    })
    t.stop()
  })

  it('caps the overall figure at 99 and is 0 before any part starts', () => {
    const t = new ProgressTracker(() => {})
    expect(t.snapshot()).toEqual({ overall: 0, part: {} })
    t.start('live')
    t.end('live', 100)
    expect(t.snapshot().overall).toBe(99)
    t.stop()
  })
})
