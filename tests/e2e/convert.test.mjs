// Films converted in process play in Debian's Chromium: helper-host with VELVETCAST_CONVERT set reads them from the
// fake provider; a page of the helper's origin appends the answer to a SourceBuffer of the type built from X-Codecs
// and the video plays past 3 s.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import { CHROMIUM_ARGS, chromium, startHelperHost, startProvider, tempHome } from './support.mjs'

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args])
  assert.equal(r.status, 0, String(r.stderr))
}

test('converted films play in Chromium', async (t) => {
  const home = tempHome('convert')
  t.after(() => fs.rmSync(home, { recursive: true, force: true }))
  const films = path.join(home, 'films', 'movie', 'u', 'p')
  fs.mkdirSync(films, { recursive: true })
  const input = [
    ...['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=8'],
    ...['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=8'],
    ...['-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac'],
  ]
  ffmpeg([...input, '-f', 'matroska', path.join(films, 'film.mkv')])
  ffmpeg([...input, '-f', 'mp4', path.join(films, 'film.mp4')]) // the index after the media data

  const provider = await startProvider(path.join(home, 'films'))
  t.after(() => provider.stop())
  process.env.VELVETCAST_CONVERT = ''
  const helper = await startHelperHost(home)
  t.after(() => helper.stop())
  const origin = `http://127.0.0.1:${helper.port}`
  const route = helper.proxyPath.replace('/proxy/', '/remux/')

  const browser = await chromium().launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS })
  t.after(() => browser.close())
  const page = await browser.newPage()
  await page.goto(origin + '/')

  for (const name of ['film.mkv', 'film.mp4']) {
    const film = `http://127.0.0.1:${provider.port}/movie/u/p/${name}`
    const result = await page.evaluate(
      async (address) => {
        const res = await fetch(address)
        if (res.status !== 200) return { error: `status ${res.status}: ${await res.text()}` }
        const type = `video/mp4; codecs="${res.headers.get('X-Codecs')}"`
        if (!MediaSource.isTypeSupported(type)) return { error: `not supported: ${type}` }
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
      },
      `${origin}${route}?url=${encodeURIComponent(film)}`,
    )
    assert.equal(result.error ?? null, null, `${name}: ${JSON.stringify(result)}`)
    assert.ok(result.time > 3, `${name} played to ${result.time} s (${result.type})`)
  }
})
