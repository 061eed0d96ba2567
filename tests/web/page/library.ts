// The browser tests' entry page: runs the library load of one source in the page and reports what it published.
import { parsePlaylistText } from '../../../glade-player/src/catalogue/m3u'
import type { PlaylistSource } from '../../../glade-player/src/catalogue/types'
import { libraryLoad, type LoadedSource } from '../../../glade-player/src/library/load'
import type { LoadProgress } from '../../../glade-player/src/library/progress'
import { fetchViaHelper } from '../../../glade-player/src/helper/helper'
import { cacheRequest, dropOrphanEntries } from '../../../glade-player/src/library/cache'

// Under /demo/ the helper injects nothing: the test hands the proxy path over in the query.
const helper = new URLSearchParams(location.search).get('helper')
if (helper) (window as unknown as { __VELVETCAST_HELPER__: string }).__VELVETCAST_HELPER__ = helper

interface Summary {
  parts: Record<string, number>
  categories: number
  ids: string[]
  urls: string[]
  epgUrl?: string
  expires?: number
  xtream: boolean
}

function summary(l: LoadedSource): Summary {
  const lib = l.library
  return {
    parts: { live: lib.byPart.live.length, movie: lib.byPart.movie.length, series: lib.byPart.series.length },
    categories: lib.categories.length,
    ids: lib.items.map((i) => i.id),
    urls: lib.items.map((i) => i.url ?? ''),
    epgUrl: lib.epgUrl,
    expires: l.expires,
    xtream: !!l.xtream,
  }
}

/** Workers whose script fails as it starts: each reports an error event instead of running its job. */
let brokenWorkers = 0
function brokenWorker(real: typeof Worker): typeof Worker {
  const script = URL.createObjectURL(
    new Blob(['throw new Error("the worker script failed")'], { type: 'text/javascript' }),
  )
  return class extends real {
    constructor(_url: string | URL, options?: WorkerOptions) {
      super(script, { ...options, type: 'classic' })
      brokenWorkers++
    }
  }
}

async function run(
  source: PlaylistSource,
  options: { noWorkers?: boolean; brokenWorkers?: boolean; guide?: boolean } = {},
) {
  const realWorker = window.Worker
  if (options.noWorkers) (window as unknown as { Worker: unknown }).Worker = undefined
  if (options.brokenWorkers) window.Worker = brokenWorker(realWorker)
  brokenWorkers = 0
  const published: { summary: Summary; runDone: boolean }[] = []
  const progress: LoadProgress[] = []
  let error: string | undefined
  let guide:
    | { channels: number; first?: { channel: string; title: string; desc?: string; start: number; stop: number } }
    | undefined
  let runDone = false
  let guideSeen: () => void = () => {}
  const guideArrived = new Promise<void>((r) => (guideSeen = r))
  const controller = new AbortController()
  try {
    await libraryLoad({
      source,
      signal: controller.signal,
      sink: {
        setLoaded: (l) => {
          if (l) published.push({ summary: summary(l), runDone })
        },
        setError: (e) => {
          if (e !== undefined) error = e
        },
        setProgress: (p) => {
          if (p) progress.push(p)
        },
        setGuide: (g) => {
          if (g.size === 0) return
          const first = g.values().next().value!
          guide = { channels: g.size, first: first[0] }
          guideSeen()
        },
      },
    })
    runDone = true
    if (options.guide) await Promise.race([guideArrived, new Promise((r) => setTimeout(r, 20000))])
    // the progress timer fires 100 ms after the last change
    await new Promise((r) => setTimeout(r, 250))
  } finally {
    window.Worker = realWorker
  }
  return { published, progress, error, guide, brokenWorkers }
}

async function cacheKeys(): Promise<string[]> {
  const keys = await cacheRequest('readonly', (s) => s.getAllKeys())
  return keys.map(String).sort()
}

/** The ids that the same list gets when parsed from a plain fetch through the helper (no rewriting). */
async function plainIds(url: string): Promise<string[]> {
  const res = await fetchViaHelper(url)
  return parsePlaylistText(await res.text()).items.map((i) => i.id)
}

/** Moves the stored time of a cached part back by `ms`. */
async function agePart(key: string, ms: number): Promise<void> {
  const rec = (await cacheRequest('readonly', (s) => s.get(key))) as { at: number }
  rec.at -= ms
  await cacheRequest('readwrite', (s) => s.put(rec, key))
}

/** The stored byte count of a cached part, and a way to change it. */
async function partBytes(key: string, bytes?: number): Promise<number | undefined> {
  const rec = (await cacheRequest('readonly', (s) => s.get(key))) as { bytes?: number }
  if (bytes !== undefined) {
    rec.bytes = bytes
    await cacheRequest('readwrite', (s) => s.put(rec, key))
  }
  return rec.bytes
}

/** Stores a record under a key as it stands (for records of playlists that are gone). */
async function putRecord(key: string, value: unknown): Promise<void> {
  await cacheRequest('readwrite', (s) => s.put(value, key))
}

Object.assign(window, {
  webtest: { run, cacheKeys, plainIds, agePart, partBytes, putRecord, dropOrphanEntries },
})
document.title = 'ready'
