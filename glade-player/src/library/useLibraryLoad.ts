// The frame's side of library loading: one run per active source and reload, published into React state.

import { startTransition, useEffect, useState } from 'react'
import type { CatalogueLibrary, GuideMap, PlaylistSource } from '../catalogue/types'
import { loadFileText } from './cache'
import { libraryLoad, type LoadedSource } from './load'
import type { LoadProgress } from './progress'

export interface LibraryState {
  loaded?: LoadedSource
  error?: string
  progress?: LoadProgress
  guide: GuideMap
}

/**
 * Runs `libraryLoad` whenever the active source or the reload counter changes; a new run cancels the one before.
 * `handedOver` is the library that the add-playlist form has just loaded for this source, if any.
 */
export function useLibraryLoad(
  source: PlaylistSource | undefined,
  reload: number,
  handedOver?: CatalogueLibrary,
): LibraryState {
  const [loaded, setLoaded] = useState<LoadedSource | undefined>()
  const [error, setError] = useState<string | undefined>()
  const [progress, setProgress] = useState<LoadProgress | undefined>()
  const [guide, setGuide] = useState<GuideMap>(() => new Map())
  // Progress reports (every 100 ms while a part downloads, often in the background behind a cached library) and
  // the guide are not urgent: as transitions they wait for, and never interrupt and restart, the render of a search
  // keystroke's results.
  const showProgress = (p: LoadProgress | undefined) => startTransition(() => setProgress(p))
  const showGuide = (g: GuideMap) => startTransition(() => setGuide(g))
  useEffect(() => {
    if (!source) return
    const controller = new AbortController()
    void (async () => {
      // A file playlist's text is kept in the cache, not in the user data: read it back for the parse.
      let run = source
      if (source.kind === 'm3u-file' && source.text === undefined && !handedOver) {
        const text = await loadFileText(source.id)
        if (controller.signal.aborted) return
        if (text !== undefined) run = { ...source, text }
      }
      await libraryLoad({
        source: run,
        handedOver,
        signal: controller.signal,
        sink: { setLoaded, setError, setProgress: showProgress, setGuide: showGuide },
      })
    })()
    return () => controller.abort()
    // the run depends on the source's identity and the reload counter only
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source?.id, reload])
  return { loaded, error, progress, guide }
}
