// M3U file playlists: their whole text is kept in the playlist cache under the playlist's id, never in the
// user-data record of local storage (a full provider list is larger than local storage holds per value).

import type { PlaylistSource } from '../catalogue/types'
import { loadFileText, saveFileText } from '../library/cache'

export const fileNotKeptText = 'Could not keep this playlist file on this device. Free some space and try again.'

/** Keeps the file's text first; the playlist is added only when that worked. */
export async function keepFileSource(source: PlaylistSource): Promise<PlaylistSource> {
  try {
    await saveFileText(source.id, source.text ?? '')
  } catch {
    throw new Error(fileNotKeptText)
  }
  return source
}

/** The sources with the texts of file playlists filled in from the cache (missing ones stay without text). */
export async function withFileTexts(sources: PlaylistSource[]): Promise<PlaylistSource[]> {
  return Promise.all(
    sources.map(async (s) => {
      if (s.kind !== 'm3u-file' || s.text !== undefined) return s
      const text = await loadFileText(s.id)
      return text === undefined ? s : { ...s, text }
    }),
  )
}
