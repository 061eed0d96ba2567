// What the settings show of a playlist: its address with the credentials masked, the provider's terms and the
// days left on the account.

import type { PlaylistSource } from '../../catalogue/types'

const secretKeys = new Set(['token', 'username', 'password'])
const providerPathWords = new Set(['live', 'movie', 'series', 'timeshift'])

function decoded(text: string): string {
  try {
    return decodeURIComponent(text.replace(/\+/g, ' '))
  } catch {
    return text
  }
}

/**
 * A provider address with its credentials masked, the way the app log masks them: the values of the query keys
 * "token", "username" and "password" become "***", and so do the two path segments after the first segment named
 * "live", "movie", "series" or "timeshift" when another segment follows them. The rest is left as written.
 */
export function maskCredentials(url: string): string {
  const hashAt = url.indexOf('#')
  const fragment = hashAt < 0 ? '' : url.slice(hashAt)
  const beforeFragment = hashAt < 0 ? url : url.slice(0, hashAt)
  const queryAt = beforeFragment.indexOf('?')
  const head = queryAt < 0 ? beforeFragment : beforeFragment.slice(0, queryAt)
  const query = queryAt < 0 ? undefined : beforeFragment.slice(queryAt + 1)

  const scheme = /^[a-z][a-z0-9+.-]*:\/\/[^/]*/i.exec(head)
  const origin = scheme ? scheme[0] : ''
  const segments = head.slice(origin.length).split('/')
  const word = segments.findIndex((s) => providerPathWords.has(s))
  if (word >= 0) {
    for (const i of [word + 1, word + 2]) if (i < segments.length - 1) segments[i] = '***'
  }
  let out = origin + segments.join('/')
  if (query !== undefined) {
    const pairs = query.split('&').map((pair) => {
      const eq = pair.indexOf('=')
      const key = eq < 0 ? pair : pair.slice(0, eq)
      return secretKeys.has(decoded(key)) ? `${key}=***` : pair
    })
    out += '?' + pairs.join('&')
  }
  return out + fragment
}

export const shownAddressLength = 48

/** The address line of a playlist card. */
export function sourceAddress(source: PlaylistSource): string {
  const bare = (url: string) => url.replace(/^https?:\/\//i, '')
  if (source.kind === 'xtream') return bare(source.server ?? '')
  if (source.kind === 'm3u') return bare(maskCredentials(source.url ?? '')).slice(0, shownAddressLength)
  return 'File on this device'
}

const britishDate = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', year: 'numeric' })

/** The provider's terms of the playlist in use: its expiry date and its connection limit, each when known. */
export function providerTerms(expires?: number, connections?: number): string[] {
  const lines: string[] = []
  if (expires !== undefined) lines.push(`Expires ${britishDate.format(new Date(expires))}`)
  if (connections !== undefined) lines.push(`${connections} ${connections === 1 ? 'screen' : 'screens'} at once`)
  return lines
}

const dayMs = 86_400_000

/** Whole days until the expiry, rounded up; never below 0. */
export function daysLeft(expires: number, now: number = Date.now()): number {
  return Math.max(0, Math.ceil((expires - now) / dayMs))
}
