// The guide worker's side of one job: download an XMLTV guide, parse it, keep the window of programmes and hand the
// channels over in batches that the page acknowledges with "next".

import { guideWindow, parseGuide } from '../catalogue/guide'
import type { GuideProgramme } from '../catalogue/types'
import { proxiedVia } from '../helper/helper'

/** The message that starts the guide worker. */
export interface GuideJob {
  url: string
  helper: string
  from: number
  to: number
}

export type GuideMessage = { entries: [string, GuideProgramme[]][] } | { ok: true } | { ok: false; error: string }

export const guideBatch = 1500

async function readGuideText(url: string, res: Response): Promise<string> {
  if (/\.gz(?:\?|$)/.test(url) && res.body && typeof DecompressionStream === 'function') {
    const plain = res.body.pipeThrough(new DecompressionStream('gzip'))
    return await new Response(plain).text()
  }
  return await res.text()
}

/**
 * Runs one guide job: fetch, parse, keep the window and hand the channels over in batches, each acknowledged
 * through `next` before the following one is sent.
 */
export async function runGuideJob(
  job: GuideJob,
  post: (message: GuideMessage) => void,
  next: () => Promise<void>,
  fetchFn: (url: string) => Promise<Response> = (u) => fetch(u),
): Promise<void> {
  try {
    const res = await fetchFn(proxiedVia(job.helper, job.url))
    if (!res.ok) throw new Error(`Could not download the TV guide (${res.status}).`)
    const text = await readGuideText(job.url, res)
    const kept = guideWindow(parseGuide(text), job.from, job.to)
    let batch: [string, GuideProgramme[]][] = []
    for (const entry of kept) {
      batch.push(entry)
      if (batch.length === guideBatch) {
        post({ entries: batch })
        batch = []
        await next()
      }
    }
    if (batch.length) {
      post({ entries: batch })
      await next()
    }
    post({ ok: true })
  } catch (e) {
    post({ ok: false, error: e instanceof Error ? e.message : String(e) })
  }
}
