// The page side of the converted-film browser tests (Chromium in tests/e2e, WebKitGTK here): fetches the helper's
// answer, appends it whole to a SourceBuffer of the type built from X-Codecs and plays it muted until it is past
// 3.2 s (15 s at most). Gives the type, the time reached and the media error, if any.

/** Runs in the page: hand it to Playwright's page.evaluate with the address. */
export async function playConverted(address) {
  const res = await fetch(address)
  if (res.status !== 200) return { error: 'status ' + res.status + ': ' + (await res.text()) }
  const type = 'video/mp4; codecs="' + res.headers.get('X-Codecs') + '"'
  if (!MediaSource.isTypeSupported(type)) return { type, error: 'not supported: ' + type }
  const bytes = await res.arrayBuffer()
  const video = document.createElement('video')
  video.muted = true
  document.body.appendChild(video)
  const source = new MediaSource()
  video.src = URL.createObjectURL(source)
  await new Promise((resolve) => source.addEventListener('sourceopen', resolve, { once: true }))
  const buffer = source.addSourceBuffer(type)
  await new Promise((resolve, reject) => {
    buffer.addEventListener('updateend', resolve, { once: true })
    buffer.addEventListener('error', () => reject(new Error('append failed')), { once: true })
    buffer.appendBuffer(bytes)
  })
  source.endOfStream()
  await video.play()
  const started = Date.now()
  while (video.currentTime <= 3.2 && !video.error && Date.now() - started < 15000)
    await new Promise((r) => setTimeout(r, 100))
  const out = { type, time: video.currentTime, error: video.error && video.error.message }
  video.remove()
  return out
}

/** The same as the body of an async script, for a WebDriver session (webkitSession's run). */
export const playConvertedScript = (address) => `return (${playConverted})(${JSON.stringify(address)})`
