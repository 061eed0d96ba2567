// The guide worker's side of one job: download an XMLTV guide, parse it, keep the window of programmes and hand the
// channels over in batches that the page acknowledges with "next".

import { decodeGuide, guideWindow, parseGuide } from '../catalogue/guide'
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

/** Whether a body begins as a gzip stream does (RFC 1952: the bytes 1f 8b), whatever its address says. */
function isGzip(bytes: Uint8Array): boolean {
  return bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b
}

async function readGuideText(res: Response): Promise<string> {
  let bytes = new Uint8Array(await res.arrayBuffer())
  if (isGzip(bytes) && typeof DecompressionStream === 'function') {
    const plain = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'))
    bytes = new Uint8Array(await new Response(plain).arrayBuffer())
  }
  return decodeGuide(bytes)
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
    const text = await readGuideText(res)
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
