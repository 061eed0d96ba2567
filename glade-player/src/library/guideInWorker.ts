// The guide job from the page: run in the guide worker.

import type { GuideMap } from '../catalogue/types'
import { absoluteHelper } from '../helper/helper'
import type { GuideMessage } from './guideJob'
import { runWorkerJob } from './workerJob'

export const guideBeforeMs = 86_400_000
export const guideAfterMs = 172_800_000

/** The guide's programmes from a day before now to two days after, by channel. */
export function loadGuide(url: string, abortSignal?: AbortSignal): Promise<GuideMap> {
  const map: GuideMap = new Map()
  const now = Date.now()
  return runWorkerJob<GuideMessage, GuideMap>({
    start: () => new Worker(new URL('./epgWorker.ts', import.meta.url), { type: 'module' }),
    job: { url, helper: absoluteHelper(), from: now - guideBeforeMs, to: now + guideAfterMs },
    take: (m) => {
      for (const [channel, list] of m.entries) map.set(channel, list)
      return true
    },
    result: () => map,
    notStarted: (e) => Promise.reject(e),
    failed: (ev) => Promise.reject(new Error(ev.message || 'The TV guide could not be read.')),
    signal: abortSignal,
    stoppedText: 'The guide load was stopped.',
  })
}
