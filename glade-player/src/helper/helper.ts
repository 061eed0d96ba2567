// Provider requests of the page: the helper's proxy route, fetches with time-outs and the connection limit.

export const headerTimeoutMs = 30_000
export const readTimeoutMs = 45_000

export const notAnsweringText =
  'Your provider is not answering. Check your internet connection, or try again in a few minutes.'

/** The helper's proxy path ("/proxy/<token>"), or empty when the page runs without the helper. */
export function helperBase(): string {
  const g = (globalThis as { __VELVETCAST_HELPER__?: unknown }).__VELVETCAST_HELPER__
  return typeof g === 'string' ? g : ''
}

/** The helper's proxy route as an absolute address (for workers), or empty. */
export function absoluteHelper(): string {
  const base = helperBase()
  if (!base) return ''
  try {
    return new URL(base, globalThis.location?.href).href
  } catch {
    return base
  }
}

const httpRe = /^https?:\/\//i

/** An address with its http or https scheme written in lower case (the helper's proxy route asks for that). */
export function lowerScheme(url: string): string {
  return url.replace(/^https?:/i, (s) => s.toLowerCase())
}

/** The proxied form of a provider address for a helper route (the scheme written in lower case). */
export function proxiedVia(helper: string, url: string): string {
  if (!helper || !httpRe.test(url)) return url
  return `${helper}?url=${encodeURIComponent(lowerScheme(url))}`
}

export function proxiedUrl(url: string): string {
  return proxiedVia(helperBase(), url)
}

const nullBodyStatus = new Set([101, 204, 205, 304])

/**
 * fetch with a time-out until the headers arrive and another for every read of the body; either one aborts the
 * request and fails with the "not answering" sentence.
 */
export async function fetchWithTimeouts(
  url: string,
  headerTimeout: number = headerTimeoutMs,
  readTimeout: number = readTimeoutMs,
): Promise<Response> {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), headerTimeout)
  let res: Response
  try {
    res = await fetch(url, { signal: controller.signal })
  } catch (e) {
    clearTimeout(timer)
    if (controller.signal.aborted) throw new Error(notAnsweringText)
    throw e
  }
  clearTimeout(timer)
  const body = res.body
  if (!body || typeof body.getReader !== 'function' || nullBodyStatus.has(res.status)) return res
  const reader = body.getReader()
  let readTimer: ReturnType<typeof setTimeout> | undefined
  const stream = new ReadableStream<Uint8Array>({
    async pull(c) {
      readTimer = setTimeout(() => controller.abort(), readTimeout)
      try {
        const { done, value } = await reader.read()
        clearTimeout(readTimer)
        if (done) c.close()
        else c.enqueue(value)
      } catch (e) {
        clearTimeout(readTimer)
        c.error(controller.signal.aborted ? new Error(notAnsweringText) : e)
      }
    },
    cancel(reason) {
      clearTimeout(readTimer)
      return reader.cancel(reason)
    },
  })
  return new Response(stream, { status: res.status, statusText: res.statusText, headers: res.headers })
}

/** The fetch operation of the page's main thread: through the helper, with time-outs. */
export function fetchViaHelper(url: string): Promise<Response> {
  return fetchWithTimeouts(proxiedUrl(url))
}

/** Connection limit of the active Xtream Codes account; absent for M3U sources. */
export let activeMaxConnections: number | undefined

export function setMaxConnections(n: number | undefined): void {
  activeMaxConnections = n
}

/** The address of another helper route beside the proxy ("/warm/", "/remux/"), or empty without the helper. */
export function helperRoute(route: 'warm' | 'remux'): string {
  const base = helperBase()
  return base ? base.replace('/proxy/', `/${route}/`) : ''
}

/** The subtitle route's address for a conversion address: "/remux/" becomes "/subs/", cut at the query. */
export function subtitleAddress(remux: string): string {
  return remux.replace('/remux/', '/subs/').split('?')[0]
}
