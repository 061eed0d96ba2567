// Films converted in process play in WebKitGTK, the webview the program ships with: helper-host with
// VELVETCAST_CONVERT set reads films made by ffmpeg from the fake provider; a page of the helper's origin appends the
// answer to a SourceBuffer of the type built from X-Codecs and the video plays past 3 s.
//
//   node tests/web/convert-webkit.mjs <build folder>
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { playConvertedScript } from './convert-page.mjs'
import { cleanups, source, start } from './serve.mjs'
import { startXvfb, webkitEnv, webkitSession } from './webkit.mjs'

const build = resolve(process.argv[2] ?? join(source, 'build'))
const clean = cleanups()
const step = (text) => process.stdout.write(`[webkit convert] ${text}\n`)

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { encoding: 'utf8' })
  assert.equal(r.status, 0, r.stderr)
}

const picture = ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=8']
const stereo = ['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=8']
const h264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '25']
// H.264 with B-frames, as ffmpeg makes it by default (two pictures of reorder delay; the first picture of a Matroska
// film at 0.021 s): WebKit never starts a video whose buffered range begins more than about 0.08 s after 0.
const films = [
  { name: 'h264-aac.mkv', args: [...picture, ...stereo, ...h264, '-c:a', 'aac', '-f', 'matroska'] },
  // The index after the media data.
  { name: 'h264-aac.mp4', args: [...picture, ...stereo, ...h264, '-c:a', 'aac', '-f', 'mp4'] },
  {
    name: 'ac3-5.1.mkv',
    args: [...picture, ...stereo, ...h264, '-c:a', 'ac3', '-ac', '6', '-b:a', '384k', '-f', 'matroska'],
  },
  {
    name: 'hevc.mkv',
    args: [
      ...picture,
      ...stereo,
      ...['-c:v', 'libx265', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-x265-params', 'log-level=error'],
      ...['-g', '25', '-c:a', 'aac', '-f', 'matroska'],
    ],
  },
]

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'hv-webkit-convert-'))
  clean.add(() => rmSync(home, { recursive: true, force: true }))
  const folder = join(home, 'films', 'movie', 'u', 'p')
  mkdirSync(folder, { recursive: true })
  for (const film of films) ffmpeg([...film.args, join(folder, film.name)])

  const [fp] = await start(join(build, 'fake-provider'), [join(home, 'films')], {}, clean)
  const [hp, proxyPath] = await start(join(build, 'helper-host'), [], { HOME: home, VELVETCAST_CONVERT: '' }, clean)
  const origin = `http://127.0.0.1:${hp}`
  const route = proxyPath.replace('/proxy/', '/remux/')
  const display = await startXvfb(clean)
  const session = await webkitSession(webkitEnv({ display, home, lang: 'en_US.UTF-8', build }), clean)
  await session.open(`${origin}/`)

  for (const film of films) {
    const address = `${origin}${route}?url=${encodeURIComponent(`http://127.0.0.1:${fp}/movie/u/p/${film.name}`)}`
    const result = await session.run(playConvertedScript(address))
    assert.equal(result.error ?? null, null, `${film.name}: ${JSON.stringify(result)}`)
    assert.ok(result.time > 3, `${film.name} played to ${result.time} s (${result.type})`)
    step(`${film.name}: ${result.type} played past ${result.time.toFixed(1)} s`)
  }
  await session.close()
}

try {
  await main()
  step('all passed')
  await clean.run()
  process.exit(0)
} catch (e) {
  process.stdout.write(`[webkit convert] FAILED: ${e?.stack ?? e}\n`)
  await clean.run()
  process.exit(1)
}
