// The playlist worker's side of one job: read a cached part, or download a part or an M3U list, optionally save
// it, and hand the items over in batches that the page acknowledges with "next".

import { loadSource } from '../catalogue/source'
import type { CatalogueCategory, CatalogueItem, CataloguePart, PlaylistSource } from '../catalogue/types'
import { catalogueParts } from '../catalogue/types'
import { XtreamClient } from '../catalogue/xtream'
import { readPart, savePart } from './cache'
import { fetchWithTimeouts, proxiedVia } from '../helper/helper'
import { librarySignature, partsSignature, splitLibrary } from './parts'

// `known` is the signature of what the page already holds (`librarySignature` of the part, `partsSignature` of an
// M3U list's parts): a download that matches it is saved as usual, but its items are not handed over again.
export type LibraryJob =
  | { kind: 'cached'; sourceId: string; part: CataloguePart; helper?: string }
  | {
      kind: 'xtream'
      source: PlaylistSource
      part: CataloguePart
      liveExt?: string
      save?: boolean
      helper?: string
      known?: string
    }
  | { kind: 'm3u'; source: PlaylistSource; save?: boolean; helper?: string; known?: string }

export type LibraryMessage =
  | { bytes: number }
  | { items: CatalogueItem[] }
  | {
      ok: true
      categories: CatalogueCategory[]
      epgUrl?: string
      saved: boolean
      at?: number
      bytes?: number
      none?: boolean
      /** the download matched `known`: no items were sent */
      unchanged?: boolean
    }
  | { ok: false; error: string }

export const itemBatch = 4000
export const byteReportMs = 200

export async function runLibraryJob(
  job: LibraryJob,
  post: (m: LibraryMessage) => void,
  next: () => Promise<void>,
  now: () => number = Date.now,
): Promise<void> {
  const sendItems = async (items: CatalogueItem[]) => {
    for (let i = 0; i < items.length; i += itemBatch) {
      post({ items: items.slice(i, i + itemBatch) })
      await next()
    }
  }
  try {
    if (job.kind === 'cached') {
      const rec = await readPart(job.sourceId, job.part)
      if (!rec) {
        post({ ok: true, categories: [], saved: true, none: true })
        return
      }
      await sendItems(rec.items)
      post({ ok: true, categories: rec.categories, saved: true, at: rec.at, bytes: rec.bytes })
      return
    }
    const helper = job.helper ?? ''
    const fetcher = (url: string) => fetchWithTimeouts(proxiedVia(helper, url))
    let lastBytes: number | undefined
    let lastPost = -Infinity
    const progress = (n: number) => {
      lastBytes = n
      const t = now()
      if (t - lastPost >= byteReportMs) {
        lastPost = t
        post({ bytes: n })
      }
    }
    let categories: CatalogueCategory[]
    let items: CatalogueItem[]
    let epgUrl: string | undefined
    let saved = false
    let signature: string
    if (job.kind === 'xtream') {
      const client = new XtreamClient(job.source, fetcher, job.liveExt)
      const part = await client.loadPart(job.part, progress)
      categories = part.categories
      items = part.items
      signature = librarySignature(part)
      if (job.save) {
        await savePart(job.source.id, job.part, { categories, items, at: now(), bytes: lastBytes })
        saved = true
      }
    } else {
      const { library } = await loadSource(job.source, fetcher, undefined, progress)
      categories = library.categories
      items = library.items
      epgUrl = library.epgUrl
      const parts = splitLibrary(library)
      signature = partsSignature(parts)
      if (job.save) {
        const at = now()
        for (const p of catalogueParts) await savePart(job.source.id, p, { ...parts[p], at, bytes: lastBytes })
        saved = true
      }
    }
    const unchanged = job.known !== undefined && job.known === signature
    if (!unchanged) await sendItems(items)
    const end: LibraryMessage = unchanged
      ? { ok: true, categories: [], saved, unchanged }
      : { ok: true, categories, saved }
    if (epgUrl !== undefined) end.epgUrl = epgUrl
    post(end)
  } catch (e) {
    post({ ok: false, error: e instanceof Error ? e.message : String(e) })
  }
}
