// The progress of a load: each part's share from its bytes received against the size expected (the size of its
// last download, or an estimate), and the whole weighted by those sizes; published at most every 100 ms.

import { catalogueParts, type CataloguePart } from '../catalogue/types'

export const partSizeEstimates: Record<CataloguePart, number> = {
  live: 3_000_000,
  movie: 30_000_000,
  series: 60_000_000,
}
export const progressEveryMs = 100

export interface LoadProgress {
  overall: number
  part: Partial<Record<CataloguePart, number>>
}

interface PartProgress {
  bytes: number
  expected?: number
  end?: 100 | -1
}

export class ProgressTracker {
  parts = new Map<CataloguePart, PartProgress>()
  private timer: ReturnType<typeof setTimeout> | undefined

  constructor(private publish: (p: LoadProgress) => void) {}

  start(p: CataloguePart, expected?: number): void {
    this.parts.set(p, { bytes: 0, expected: expected && expected > 0 ? expected : undefined })
    this.changed()
  }

  bytes(p: CataloguePart, n: number): void {
    const s = this.parts.get(p)
    if (!s) return
    s.bytes = n
    this.changed()
  }

  end(p: CataloguePart, state: 100 | -1): void {
    const s = this.parts.get(p) ?? { bytes: 0 }
    s.end = state
    this.parts.set(p, s)
    this.changed()
  }

  received(p: CataloguePart): number | undefined {
    const s = this.parts.get(p)
    return s && s.bytes > 0 ? s.bytes : undefined
  }

  partPercent(p: CataloguePart): number {
    const s = this.parts.get(p)
    if (!s) return 0
    if (s.end !== undefined) return s.end
    const raw = s.expected ? (s.bytes / s.expected) * 100 : (1 - Math.exp(-s.bytes / partSizeEstimates[p])) * 100
    return Math.min(99, Math.round(raw))
  }

  snapshot(): LoadProgress {
    let weight = 0
    let sum = 0
    const part: LoadProgress['part'] = {}
    for (const p of catalogueParts) {
      const s = this.parts.get(p)
      if (!s) continue
      const pct = this.partPercent(p)
      part[p] = pct
      const w = s.expected ?? partSizeEstimates[p]
      weight += w
      sum += w * Math.max(0, pct)
    }
    return { overall: weight ? Math.min(99, Math.round(sum / weight)) : 0, part }
  }

  stop(): void {
    if (this.timer !== undefined) clearTimeout(this.timer)
    this.timer = undefined
  }

  private changed(): void {
    if (this.timer !== undefined) return
    this.timer = setTimeout(() => {
      this.timer = undefined
      this.publish(this.snapshot())
    }, progressEveryMs)
  }
}
