// Reading a response body as UTF-8 text while it arrives, with the byte count for progress.

import type { OnBytes } from './types'

/**
 * Hands each decoded piece of the body to `onText` as it arrives (then the decoder's last piece), and the bytes
 * read so far to `onBytes` after each piece. False, with nothing read, when the body cannot be read as a stream.
 */
export async function readBodyText(
  body: ReadableStream<Uint8Array> | null,
  onText: (text: string) => void,
  onBytes?: OnBytes,
): Promise<boolean> {
  if (!body || typeof body.getReader !== 'function') return false
  const reader = body.getReader()
  const decoder = new TextDecoder('utf-8')
  let total = 0
  for (;;) {
    const { done, value } = await reader.read()
    if (done) break
    total += value.byteLength
    onText(decoder.decode(value, { stream: true }))
    onBytes?.(total)
  }
  onText(decoder.decode())
  return true
}
