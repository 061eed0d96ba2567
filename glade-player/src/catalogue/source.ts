// Loading one playlist source whole: an Xtream Codes login, an M3U link or an M3U file.

import { parsePlaylistText, readPlaylistStream } from './m3u'
import type { CatalogueLibrary, Fetcher, OnBytes, PlaylistSource } from './types'
import { XtreamClient } from './xtream'

export interface LoadedSourceResult {
  library: CatalogueLibrary
  client?: XtreamClient
  /** account expiry, milliseconds since 1970 */
  expires?: number
}

export async function loadSource(
  source: PlaylistSource,
  fetcher: Fetcher,
  prefer?: string,
  onBytes?: OnBytes,
): Promise<LoadedSourceResult> {
  if (source.kind === 'xtream') {
    const client = new XtreamClient(source, fetcher, prefer)
    const login = await client.login()
    const library = await client.loadLibrary()
    const out: LoadedSourceResult = { library, client }
    if (login.expires) out.expires = login.expires.getTime()
    return out
  }
  let library: CatalogueLibrary
  if (source.kind === 'm3u') {
    const res = await fetcher(source.url ?? '')
    if (!res.ok) throw new Error(`Could not download the playlist (${res.status}).`)
    library = await readPlaylistStream(res, onBytes)
  } else {
    library = parsePlaylistText(source.text ?? '')
  }
  if (source.epgUrl) library.epgUrl = source.epgUrl
  return { library }
}
