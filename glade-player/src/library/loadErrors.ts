// The wording of a failed load, as the screens show it.

const networkWords = ['load failed', 'failed to fetch', 'networkerror', 'network request failed']

export function loadErrorText(error: unknown): string {
  const message = error instanceof Error ? error.message : error == null ? '' : String(error)
  const lower = message.toLowerCase()
  if (networkWords.some((w) => lower.includes(w)))
    return "Couldn't reach your provider. Check your internet connection; it will try again by itself."
  return message || 'Something went wrong.'
}
